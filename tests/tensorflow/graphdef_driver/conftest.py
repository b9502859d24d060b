import pytest


@pytest.fixture
def compile_settings(config, tmp_path, monkeypatch):
    """Points Config at a model and its inputs and outputs."""
    monkeypatch.chdir(tmp_path)

    def settings(path, inputs, outputs, **more):
        config.CONFIG_DIR, config.MODEL_FILE = str(path.parent), path.name
        config.INPUT_OPS, config.OUTPUT_OPS = inputs, outputs
        config.OUTPUT_FILE = str(tmp_path / "model.out")
        for k, v in more.items():
            setattr(config, k, v)
        return config
    return settings


@pytest.fixture
def driver_module():
    import npu_compiler.v120.graphdef_driver as gd
    return gd


def identity_model(tf):
    x = tf.placeholder(tf.float32, [1, 8, 8, 16], name="input")
    tf.identity(x, name="output")


@pytest.fixture
def identity_graph(write_graph):
    return write_graph(identity_model)
