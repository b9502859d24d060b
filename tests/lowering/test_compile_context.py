"""Every compile driver fills the compile context once, at the compile's entry, and the
operators' hooks read that context, not Config: a setting changed after the entry leaves the
compile's commands alone, and the next compile takes the setting as it stands then.

The setting is OP_FP16_UNIT_CHANNEL, the channels one pooling command covers: a MaxPool over
128 channels writes 128 / OP_FP16_UNIT_CHANNEL commands."""
import warnings

import pytest

CHANNELS = 128


def tensorflow_graph(tf):
    graph = tf.Graph()
    with graph.as_default():
        x = tf.placeholder(tf.float32, [1, 4, 4, CHANNELS], name="input")
        tf.identity(tf.nn.max_pool(x, [1, 2, 2, 1], [1, 2, 2, 1], "VALID"), name="output")
    return graph.as_graph_def()


@pytest.fixture
def compile_v120(tf, config, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "model.pb").write_bytes(tensorflow_graph(tf).SerializeToString())
    config.CONFIG_DIR, config.MODEL_FILE = str(tmp_path), "model.pb"
    config.INPUT_OPS, config.OUTPUT_OPS = {"input": [1, 4, 4, CHANNELS]}, ["output"]
    config.OUTPUT_FILE = str(tmp_path / "model.out")

    def run():
        import npu_compiler.v120.graphdef_driver as gd
        driver = gd.CompileDriver()
        driver.process_ops()
        return driver
    return run


@pytest.fixture
def compile_d180(tf, config):
    nodes = tensorflow_graph(tf).node
    config.INPUT_OPS, config.OUTPUT_OPS = {"input": [1, 4, 4, CHANNELS]}, ["output"]
    config.SORTED_INPUT_OPS = ["input"]

    def run():
        import npu_compiler.d180.compile_driver as cd
        driver = cd.CompileDriver()
        driver.process_ops(nodes)
        return driver
    return run


@pytest.fixture
def compile_torch(config, tmp_path):
    import torch
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        traced = torch.jit.trace(torch.nn.MaxPool2d(2).eval(), torch.randn(1, CHANNELS, 4, 4))
    traced.save(str(tmp_path / "model.pt"))
    config.CONFIG_DIR, config.MODEL_FILE = str(tmp_path), "model.pt"
    config.INPUT_OPS = {"x": [1, CHANNELS, 4, 4]}

    def run():
        from npu_compiler.platform.torch_driver import CompileDriver
        driver = CompileDriver()
        driver.process_ops()
        return driver
    return run


def the_pool(driver):
    (pool,) = [op for op in driver._ops if "MaxPool" in (getattr(op, "op_type", None) or op.type)]
    return pool


@pytest.mark.parametrize("compile_model", ["compile_v120", "compile_d180", "compile_torch"])
def test_a_compile_keeps_the_settings_of_its_entry(request, config, compile_model):
    run = request.getfixturevalue(compile_model)
    config.OP_FP16_UNIT_CHANNEL = 64
    first = run()
    pool = the_pool(first)
    assert pool.cmd_type == ["op"] * (CHANNELS // 64)

    # Changed after the entry: the compile's operators write their commands as it decided.
    config.OP_FP16_UNIT_CHANNEL = 32
    pool.write_op_cmd()
    assert pool.cmd_type == ["op"] * (CHANNELS // 64)

    # The next compile reads the settings again.
    assert the_pool(run()).cmd_type == ["op"] * (CHANNELS // 32)
