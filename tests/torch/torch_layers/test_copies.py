"""Copy and Fp16ToFp32: shapes and sizes, and the one command each writes, run on a model
of the address spaces so that the test sees where the data lands."""
import importlib.util
import pathlib

import numpy as np
import pytest

from npu_compiler.v120.reference_tracker import RefMode

MODEL_PATH = pathlib.Path(__file__).parents[2] / "tensorflow" / "graphdef_layers" / "memory_model.py"
_spec = importlib.util.spec_from_file_location("torch_copies_memory_model", MODEL_PATH)
memory_model = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(memory_model)


def host_words(kind, request):
    """The command kinds and words the command generator's host entry gives for a request."""
    import npu_compiler.d180.instr_gen as ig
    kinds, words = ig.gen_op_cmd(kind, dict(request))
    return list(kinds), list(words)


def run_on_memory(op, source_addr, data):
    """`data` at `source_addr`, then the operator's copy commands run from their words."""
    memory = memory_model.Memory()
    memory.write(source_addr, data)
    for kind, request in memory_model.data_moves(op):
        memory.run(kind, request)
    return memory


def source(make, shape, role="", addr=0):
    src = make("Placeholder", "src", attrs={"transpose_dim": None})
    src.gen_shape(list(shape))
    src.io_type, src.data_addr = role, addr
    return src


@pytest.mark.parametrize("cls,setting", [("Copy", "FLOAT_SIZE"), ("Fp16ToFp32", "FLOAT32_SIZE")])
@pytest.mark.parametrize("shape,count", [([1, 16, 8, 8], 1024), ([2, 3], 6), ([], 1)])
def test_shape_and_size(make, config, cls, setting, shape, count):
    src = source(make, shape)
    op = make(cls, "c", [src], attrs={"transpose_dim": [0, 3, 1, 2]})
    op.gen_shape()
    assert op._shape == shape and op.size == count * getattr(config, setting)
    assert op.attrs["transpose_dim"] is None and op.ref_mode == RefMode.NoRef
    for hook in ("prepare_content", "set_ref_info", "update_weights", "acquire_tmp_size"):
        getattr(op, hook)()
    assert op.ref_mode == RefMode.NoRef and op.tmp_size == 0


@pytest.mark.parametrize("shape,request_shape", [([7], [1, 1, 7]), ([3, 8], [1, 3, 8]), ([2, 3, 4, 5], [1, 24, 5])])
def test_copy_moves_the_tensor(make, shape, request_shape):
    """One request of the rows of the last axis: the host entry's words for it, and the data
    where it belongs."""
    src = source(make, shape, role="in", addr=0x40)
    op = make("Copy", "c", [src])
    op.gen_shape()
    op.io_type, op.data_addr, op.cmd_addr = "separate_out", 0x80, 0x100
    op.write_op_cmd()
    channel = request_shape[-1]
    request = dict(data_channel_bias_width=channel, data_width_bias_width=1, out_channel_bias_width=channel,
                   out_width_bias_width=1, data_addr=0x30000040, out_addr=0x40000080, cmd_addr=0x20000100,
                   shape=request_shape)
    assert (op.cmd_type, op.cmd) == host_words("Copy", request)
    data = np.arange(int(np.prod(shape)), dtype=np.float64)
    memory = run_on_memory(op, 0x30000040, data)
    assert (memory.read(0x40000080, data.size) == data).all()


def test_long_rows_are_cut_to_fit_the_copy_command(make):
    """A last axis past the copy command's 16-bit channel stride: the copy planner cuts the
    rows, and every element still lands in place."""
    shape = [2, 70001]
    src = source(make, shape, role="in", addr=0)
    op = make("Copy", "c", [src])
    op.gen_shape()
    op.io_type, op.data_addr, op.cmd_addr = "separate_out", 0, 0
    op.write_op_cmd()
    data = np.random.default_rng(2).standard_normal(int(np.prod(shape)))
    memory = run_on_memory(op, 0x30000000, data)
    assert (memory.read(0x40000000, data.size) == data).all()
    assert sum(f["height"] * f["width"] * f["channel"] for f in memory_model.copy_commands(op)) == data.size


def test_roles_choose_the_spaces(make):
    const = source(make, [4], role="const", addr=8)
    op = make("Copy", "c", [const])
    op.gen_shape()
    op.update_weights()  # a constant is read by the key its weights step asks for
    op.data_addr, op.cmd_addr = 16, 0
    op.write_op_cmd()
    (command,) = memory_model.copy_commands(op)
    assert command["data_addr"] == 0x60000008 and command["out_addr"] == 0x10000010


def test_fp16_to_fp32_fills_its_own_request(make, tl, tracker):
    src = source(make, [2, 3, 4], role="in", addr=0)
    ops = [make("Fp16ToFp32", "f%d" % i, [src]) for i in range(2)]
    assert ops[0]._cmd_attrs is not ops[1]._cmd_attrs
    op = ops[0]
    op.gen_shape()
    op._cmd_attrs["kept"] = 1
    for addr in (0x20, 0x40):
        op.data_addr, op.cmd_addr = addr, addr
        op.write_op_cmd()
    assert list(op._cmd_attrs) == ["kept", "data_addr", "out_addr", "cmd_addr", "shape"]
    assert op._cmd_attrs["shape"] == op._shape == [2, 3, 4] and op._cmd_attrs["out_addr"] == 0x10000040
    request = dict(data_addr=0x30000000, out_addr=0x10000040, cmd_addr=0x20000040, shape=[2, 3, 4])
    assert (op.cmd_type, op.cmd) == host_words("Fp16ToFp32", request) and len(op.cmd) > 0


def test_failed_request_keeps_the_commands(make, tl):
    src = source(make, [0, 3], role="in", addr=0)
    op = make("Copy", "c", [src])
    op.gen_shape()
    op.data_addr = op.cmd_addr = 0
    with pytest.raises(AssertionError, match=r"^\[ERROR\] src Copy operator c has an empty tensor to copy$"):
        op.write_op_cmd()
    assert op.cmd == [] and op.cmd_type == ""
