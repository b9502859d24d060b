import pytest


def _Op(name, shape, format="fp16"):
    """An operator of the model with the output tensor the packers read."""
    import npu_compiler.v150.graphdef_layers as gl
    from npu_compiler.v120.reference_tracker import ReferenceTracker
    op = gl.OpsBase(name, {}, ReferenceTracker())
    op._shape, op.format = shape, format
    return op


def _make_head(**changes):
    head = {
        "version": "1.2.3", "pb_md5": "0" * 32, "npu_unit": "NPU64", "model_info": "m" * 20,
        "cmd_content": b"\x01" * 100, "cmd_content_len": 100,
        "weight_content": b"\x02" * 37, "weight_content_len": 37,
        "mcu_content": b"", "mcu_content_len": 0,
        "data_content_len": 600, "tmp_content_len": 0, "data_in_len": 200, "data_out_len": 40,
        "npu_size": 737, "total_size": 977, "mcu_types": set(),
    }
    head.update(changes)
    return head


@pytest.fixture
def pack():
    import npu_compiler.d180.pack as pack
    return pack


@pytest.fixture
def out_file(config, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the section dumps go to the current directory
    config.OUTPUT_FILE = str(tmp_path / "model.out")
    return tmp_path / "model.out"


@pytest.fixture(name="Op")
def op_class():
    return _Op


@pytest.fixture(name="make_head")
def head_maker():
    return _make_head
