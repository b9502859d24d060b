"""Element-wise, tensor-scalar, reversed-scalar, tensor-vector, batch-norm and squared-difference commands."""

import pytest

import npu_compiler.d180.instr_gen as ig
from op_fields import f16, f32, uncovered_bits_zero, unpack

BIG = 2 * 4095 * 64 + 130


def element_wise(n, **over):
    attrs = dict(cmd_addr=0x20000000, data0_addr=0x10000000, data1_addr=0x10100000, out_addr=0x10200000,
                 shape=[n], calc_type="Add", data0_format="fp16", data1_format="fp16", out_format="fp16",
                 data0_scale=1.0, data1_scale=1.0, out_scale=1.0)
    attrs.update(over)
    return attrs


def scalar(n, **over):
    attrs = dict(cmd_addr=0x20000000, data_addr=0x10000000, out_addr=0x10200000, shape=[n], calc_type="Add",
                 scalar=f16(2.0), data_format="fp16", out_format="fp16", data_scale=1.0, out_scale=1.0)
    attrs.update(over)
    return attrs


# (elements) -> tiles (offset, height, width, channel) of the flat tiling with unit 64.
FLAT_TILES = [
    (64, [(0, 1, 1, 64)]),
    (100, [(0, 1, 1, 64), (64, 1, 1, 36)]),
    (300, [(0, 1, 4, 64), (256, 1, 1, 44)]),
    (4095 * 64, [(0, 1, 4095, 64)]),
    (4095 * 64 + 1, [(0, 1, 4095, 64), (4095 * 64, 1, 1, 1)]),
    (BIG, [(0, 2, 4095, 64), (2 * 4095 * 64, 1, 2, 64), (2 * 4095 * 64 + 128, 1, 1, 2)]),
]


@pytest.mark.parametrize("n, tiles", FLAT_TILES)
@pytest.mark.parametrize("kind, cls, req, addr_field", [
    ("ElementWise", ig.ElementWiseCmd, element_wise, "data0_addr"),
    ("TensorScalar", ig.TensorScalarCmd, scalar, "data_addr"),
    ("TensorRScalar", ig.TensorRScalarCmd, lambda n: scalar(n, calc_type="RSub"), "data1_addr"),
])
def test_flat_tiles(kind, cls, req, addr_field, n, tiles):
    names, words = ig.gen_op_cmd(kind, req(n))
    table = getattr(cls, [a for a in vars(cls) if a.endswith("_CMD_LIST")][0])
    cmds = unpack(table, words)
    assert names == ["op"] * len(tiles) and len(words) == 17 * len(tiles)
    for i, (cmd, (offset, h, w, c)) in enumerate(zip(cmds, tiles)):
        assert (cmd["height"], cmd["width"], cmd["channel"]) == (h, w, c)
        assert (cmd["in_c_stride"], cmd["out_c_stride"], cmd["in_wc_stride"], cmd["out_wc_stride"]) == (c, c, w * c, w * c)
        assert cmd["next_cmd_addr"] == 0x20000000 + 68 * (i + 1)
        assert cmd[addr_field] == 0x10000000 + 2 * offset and cmd["out_addr"] == 0x10200000 + 2 * offset
        assert cmd["op_type"] == 1
        assert all(cmd[f] == (1 if i == 0 else 0) for f in table if f.startswith("clr_cache"))
    assert uncovered_bits_zero(table, words)


@pytest.mark.parametrize("shape", [[], [0], [2, 0, 3]])
def test_empty_shapes_count_one_element(shape):
    cmd, = unpack(ig.ElementWiseCmd.ELEMENT_WISE_CMD_LIST, ig.gen_op_cmd("ElementWise", element_wise(1, shape=shape))[1])
    assert (cmd["height"], cmd["width"], cmd["channel"], cmd["in_wc_stride"]) == (1, 1, 1, 1)


@pytest.mark.parametrize("calc, fmt, mode, code", [
    ("Add", "fp16", 0, 0), ("AddV2", "fp16", 0, 0), ("BiasAdd", "fp16", 0, 0),
    ("Mul", "int8", 2, 1), ("Div", "int16", 3, 2), ("Sub", "fp16", 1, 0),
])
def test_element_wise_word6(calc, fmt, mode, code):
    words = ig.gen_op_cmd("ElementWise", element_wise(64, calc_type=calc, data0_format=fmt, data1_format=fmt,
                                                      out_format=fmt))[1]
    assert words[6] == (code << 29) | (code << 27) | (code << 25) | (mode << 13) | 5


def test_element_wise_mixed_formats_and_scales():
    names, words = ig.gen_op_cmd("ElementWise", element_wise(100, data0_format="int8", out_scale=0.5))
    second = unpack(ig.ElementWiseCmd.ELEMENT_WISE_CMD_LIST, words)[1]
    assert second["data0_addr"] == 0x10000000 + 64 and second["data1_addr"] == 0x10100000 + 128
    assert words[13] == f32(0.5) and words[14] == words[15] == f32(1.0) == 0x3F800000
    assert words[4] == words[11] == words[12] == words[16] == 0


def test_element_wise_refusals():
    with pytest.raises(AssertionError, match=r"^\[BUG\] calc_type mul not supported$"):
        ig.gen_op_cmd("ElementWise", element_wise(4, calc_type="mul"))
    with pytest.raises(AssertionError, match=r"^\[BUG\] in1_format fp32 not supported$"):
        ig.gen_op_cmd("ElementWise", element_wise(4, data1_format="fp32"))
    with pytest.raises(AssertionError, match=r"^\[BUG\] data0_addr cmd set overflow!"):
        ig.gen_op_cmd("ElementWise", element_wise(100, data0_addr=2 ** 32 - 100))
    with pytest.raises(AssertionError):
        ig.gen_op_cmd("ElementWise", element_wise(64 * 4095 * 4095 + 1))
    with pytest.raises(KeyError, match="data1_addr"):
        ig.gen_op_cmd("ElementWise", {"cmd_addr": 0, "data0_addr": 0})


def test_tensor_scalar_worked_words():
    names, words = ig.gen_op_cmd("TensorScalar", scalar(64, shape=[2, 32], calc_type="Mul"))
    cmd, = unpack(ig.TensorScalarCmd.TENSOR_SCALAR_CMD_LIST, words)
    assert names == ["op"] and cmd["para"] == f16(2.0) and cmd["tensor_proc_mode"] == 2 and cmd["proc_type"] == 6
    assert words[0] == 0x101 and [words[i] for i in (3, 4, 12, 15, 16)] == [0] * 5
    # fp16 in, int8 out: the output moves one byte per element.
    cmds = unpack(ig.TensorScalarCmd.TENSOR_SCALAR_CMD_LIST,
                  ig.gen_op_cmd("TensorScalar", scalar(300, shape=[1, 10, 10, 3], out_format="int8"))[1])
    assert (cmds[1]["data_addr"], cmds[1]["out_addr"]) == (0x10000000 + 512, 0x10200000 + 256)
    assert (cmds[0]["in_format"], cmds[0]["out_format"]) == (0, 1)


@pytest.mark.parametrize("calc, mode", [("Add", 0), ("Sub", 1), ("Mul", 2), ("Div", 3), ("Pow", 4), ("Exp", 5),
                                        ("Log", 6), ("Maximum", 7), ("Minimum", 8)])
def test_tensor_scalar_modes(calc, mode):
    cmd, = unpack(ig.TensorScalarCmd.TENSOR_SCALAR_CMD_LIST, ig.gen_op_cmd("TensorScalar", scalar(8, calc_type=calc))[1])
    assert cmd["tensor_proc_mode"] == mode


def test_tensor_scalar_refusals():
    with pytest.raises(AssertionError, match="^$"):
        ig.gen_op_cmd("TensorScalar", scalar(8, calc_type="pow"))
    with pytest.raises(AssertionError, match=r"^\[BUG\] para cmd set overflow! value 0x10000, bit \(16, 0\)$"):
        ig.gen_op_cmd("TensorScalar", scalar(8, scalar=65536))
    assert ig.gen_op_cmd("TensorScalar", scalar(8, scalar=65535))[0] == ["op"]


def test_reversed_scalar_worked_example():
    words = ig.gen_op_cmd("TensorRScalar", scalar(192, calc_type="RSub", scalar=f16(1.0), data_format="int8",
                                                  out_format="int16", data_scale=0.5, out_scale=0.25))[1]
    assert words[0] == 0x301 and words[1] == 0x20000000 + 68
    assert words[2] == 0xFFFFFFFE == ig.BASE_FE_ADDR and words[3] == 0x10000000 and words[5] == 0x10200000
    assert words[6] == (2 << 29) | (0 << 27) | (1 << 25) | (1 << 13) | 5
    assert words[7] == (1 << 20) | (3 << 8) | 64 and words[8] == (64 << 16) | 64 and words[9] == words[10] == 192
    assert words[11] == 0x3C00 and words[13] == f32(0.25) and words[14] == 0 and words[15] == f32(0.5)


@pytest.mark.parametrize("same, as_", [("Sub", "RSub"), ("Div", "RDiv"), ("RealDiv", "RDiv")])
def test_reversed_scalar_aliases(same, as_):
    assert ig.gen_op_cmd("TensorRScalar", scalar(BIG, calc_type=same)) == \
        ig.gen_op_cmd("TensorRScalar", scalar(BIG, calc_type=as_))


def test_reversed_scalar_refuses_add():
    with pytest.raises(AssertionError, match="^$"):
        ig.gen_op_cmd("TensorRScalar", scalar(8, calc_type="Add"))


def vector(shape, **over):
    attrs = dict(cmd_addr=0x20000000, data0_addr=0x10000000, data1_addr=0x60000000, data2_addr=0x60001000,
                 out_addr=0x10200000, shape=shape, calc_type="Sub", data0_format="fp16", data1_format="fp16",
                 data2_format="fp16", out_format="fp16", data0_scale=1.0, data1_scale=1.0, data2_scale=1.0,
                 out_scale=1.0)
    attrs.update(over)
    return attrs


@pytest.mark.parametrize("kind, cls, proc", [("TensorVector", ig.TensorVectorCmd, 4), ("BN", ig.BNCmd, 8)])
def test_channel_slices_worked_example(config, kind, cls, proc):
    config.OP_FP16_UNIT_CHANNEL = 64
    names, words = ig.gen_op_cmd(kind, vector([1, 3, 3, 96]))
    table = getattr(cls, [a for a in vars(cls) if a.endswith("_CMD_LIST")][0])
    c0, c1 = unpack(table, words)
    assert names == ["op", "op"]
    assert (c0["height"], c0["width"], c0["channel"], c1["channel"]) == (1, 9, 64, 32)
    assert c0["in_c_stride"] == c1["out_c_stride"] == 96 and c0["in_wc_stride"] == c1["out_wc_stride"] == 864
    assert (c0["clr_cache0"], c0["clr_cache1"], c1["clr_cache0"]) == (1, 1, 0)
    assert (c0["next_cmd_addr"], c1["next_cmd_addr"]) == (0x20000000 + 68, 0x20000000 + 136)
    for f in ("data0_addr", "data1_addr", "out_addr") + (("data2_addr",) if kind == "BN" else ()):
        assert c1[f] == c0[f] + 128
    assert c0["proc_type"] == proc and c0.get("tensor_vector_proc_mode", 1) == 1
    assert uncovered_bits_zero(table, words)


@pytest.mark.parametrize("leading, plane", [(1, (1, 1)), (4094, (1, 4094)), (4095, (1, 4095)), (4096, (2, 2048)),
                                            (2 * 4095, (2, 4095))])
def test_tensor_vector_plane(leading, plane):
    cmd, = unpack(ig.TensorVectorCmd.TENSOR_VECTOR_CMD_LIST, ig.gen_op_cmd("TensorVector", vector([leading, 8]))[1])
    assert (cmd["height"], cmd["width"]) == plane and cmd["in_wc_stride"] == plane[1] * 8


def test_tensor_vector_edges(config):
    config.OP_FP16_UNIT_CHANNEL = 64
    with pytest.raises(AssertionError):
        ig.gen_op_cmd("TensorVector", vector([4099, 8]))
    assert ig.gen_op_cmd("TensorVector", vector([2, 0], data0_format="bad")) == ([], [])
    with pytest.raises(AssertionError, match="^$"):
        ig.gen_op_cmd("TensorVector", vector([2, 8], calc_type="Pow"))
    with pytest.raises(AssertionError, match=r"^\[BUG\] in_wc_stride cmd set overflow!"):
        ig.gen_op_cmd("TensorVector", vector([4095, 4098]))
    assert ig.gen_op_cmd("TensorVector", vector([4095, 4097]))[0] == ["op"] * 65
    config.OP_FP16_UNIT_CHANNEL = 256
    with pytest.raises(AssertionError, match=r"^\[BUG\] channel cmd set overflow!"):
        ig.gen_op_cmd("TensorVector", vector([2, 300]))
    config.OP_FP16_UNIT_CHANNEL = 0
    with pytest.raises(ZeroDivisionError):
        ig.gen_op_cmd("TensorVector", vector([2, 8]))


def test_bn_formats():
    cmd, = unpack(ig.BNCmd.BN_CMD_LIST, ig.gen_op_cmd("BN", vector([2, 8], data0_format="int8", data1_format="int8",
                                                                  data2_format="int8", out_format="int8"))[1])
    assert (cmd["in0_format"], cmd["in1_format"], cmd["in2_format"], cmd["out_format"]) == (1, 1, 1, 1)
    assert ig.remove_next_addr(ig.gen_op_cmd("BN", vector([2, 8]))[1])[0] & 0x30000 == 0x20000


def squared(fmt, out_scale):
    return dict(cmd_addr=0x20000000, data0_addr=0x10000000, data1_addr=0x10001000, tmp_addr=0x10002000,
                out_addr=0x10003000, data0_format="fp16", data1_format="fp16", out_format=fmt, data0_scale=0.5,
                data1_scale=0.25, out_scale=out_scale, shape=[4, 16])


@pytest.mark.parametrize("fmt, q", [("int16", 32767), ("int8", 127)])
def test_squared_difference(fmt, q):
    names, words = ig.gen_op_cmd("SquaredDifference", squared(fmt, q))
    sub, mul = unpack(ig.ElementWiseCmd.ELEMENT_WISE_CMD_LIST, words)
    assert names == ["op", "op"] and len(words) == 34
    assert sub["next_cmd_addr"] == 0x20000000 + 68 and mul["next_cmd_addr"] == 0x20000000 + 136
    assert (sub["tensor_tensor_proc_mode"], mul["tensor_tensor_proc_mode"]) == (1, 2)
    assert (sub["in0_scale"], sub["in1_scale"], sub["out_scale"]) == (f32(0.5), f32(0.25), f32(1.0))
    assert sub["out_addr"] == mul["data0_addr"] == mul["data1_addr"] == 0x10002000
    assert (mul["in0_scale"], mul["in1_scale"], mul["out_scale"]) == (f32(1.0), f32(1.0), f32(1 / q))
    assert mul["in0_format"] == mul["in1_format"] == mul["out_format"] == sub["out_format"]


def test_squared_difference_fp16_and_bad_scales():
    names, words = ig.gen_op_cmd("SquaredDifference", squared("fp16", 4.0))
    sub, mul = unpack(ig.ElementWiseCmd.ELEMENT_WISE_CMD_LIST, words)
    assert sub["out_scale"] == mul["in0_scale"] == f32(1.0) and mul["out_scale"] == f32(0.25)
    with pytest.raises(ZeroDivisionError):
        ig.gen_op_cmd("SquaredDifference", squared("int8", 0.0))
    # The class itself fails on the square root; gen_op_cmd refuses the scale before building.
    with pytest.raises(ValueError):
        ig.SquaredDifferenceCmd().gen_cmd(squared("int8", -1.0))
    with pytest.raises(AssertionError, match=r"^\[ERROR\] gen_op_cmd SquaredDifference: out_scale -1.0"):
        ig.gen_op_cmd("SquaredDifference", squared("int8", -1.0))
