"""ActiveCmd and PoolCmd."""

import pytest

import npu_compiler.d180.instr_gen as ig
from op_fields import f16, f32, uncovered_bits_zero, unpack

ACTIVE = ig.ActiveCmd.ACTIVE_CMD_LIST
POOL = ig.PoolCmd.POOL_CMD_LIST
A, D, O = 0x20000000, 0x10000000, 0x10100000


def active(calc="Relu", n=None, **over):
    attrs = dict(cmd_addr=A, data_addr=D, out_addr=O, shape=[1, 10, 10, 3] if n is None else [n], calc_type=calc,
                 data_format="fp16", out_format="fp16", data_scale=1.0, out_scale=1.0, relu_max_value=0)
    attrs.update(over)
    return attrs


def test_relu_tiles_of_1_10_10_3():
    names, words = ig.gen_op_cmd("Active", active())
    c0, c1 = unpack(ACTIVE, words)
    assert names == ["op", "op"] and len(words) == 34
    expected = [  # height, width, channel, wc strides, c strides, data0_addr, out_addr, next, clr_cache0
        (1, 4, 64, 256, 64, D, O, A + 68, 1),
        (1, 1, 44, 44, 44, D + 512, O + 512, A + 136, 0),
    ]
    for cmd, (h, w, c, wc, cs, d, o, nxt, clr) in zip((c0, c1), expected):
        assert (cmd["height"], cmd["width"], cmd["channel"]) == (h, w, c)
        assert cmd["in_wc_stride"] == cmd["out_wc_stride"] == wc and cmd["in_c_stride"] == cmd["out_c_stride"] == cs
        assert (cmd["data0_addr"], cmd["out_addr"], cmd["next_cmd_addr"], cmd["clr_cache0"]) == (d, o, nxt, clr)
        assert cmd["active_mode"] == 1 and cmd["proc_type"] == 0
        assert (cmd["data1_addr"], cmd["in1_format"], cmd["in1_scale"], cmd["clr_cache1"]) == (0, 0, 0, 0)
        assert cmd["out_scale"] == cmd["in0_scale"] == f32(1.0)
    assert uncovered_bits_zero(ACTIVE, words)


@pytest.mark.parametrize("n, tiles", [(64, [(1, 1, 64)]), (63, [(1, 1, 63)]),
                                      (2 * 4095 * 64 + 100, [(2, 4095, 64), (1, 1, 64), (1, 1, 36)])])
def test_active_tiles(n, tiles):
    cmds = unpack(ACTIVE, ig.gen_op_cmd("Active", active("Sigmoid", n))[1])
    assert [(c["height"], c["width"], c["channel"]) for c in cmds] == tiles


@pytest.mark.parametrize("calc, mode, paras", [
    ("Selu", 4, (1.0507009873554805, 1.7580993408473768, -1.7580993408473768)),
    ("Sigmoid", 2, (0.0, 0.0, 0.0)),
    ("Tanh", 3, (0.0, 0.0, 0.0)),
])
def test_one_input_modes(calc, mode, paras):
    attrs = active(calc, 8, relu_max_value=9)
    cmd, = unpack(ACTIVE, ig.gen_op_cmd("Active", attrs)[1])
    assert cmd["active_mode"] == mode and cmd["relu_max_value"] == 0
    assert (cmd["para"], cmd["para2"], cmd["para3"]) == tuple(f16(p) for p in paras)
    del attrs["relu_max_value"]
    assert ig.gen_op_cmd("Active", attrs)[0] == ["op"]


def test_selu_parameter_words():
    cmd, = unpack(ACTIVE, ig.gen_op_cmd("Active", active("Selu", 8))[1])
    assert (cmd["para"], cmd["para2"], cmd["para3"]) == (0x3C34, 0x3F08, 0xBF08)


def test_relu_max_value():
    words = ig.gen_op_cmd("Active", active("Relu", 8, relu_max_value=6))[1]
    assert (words[11] >> 24) & 0xF == 6
    with pytest.raises(AssertionError, match=r"^\[BUG\] relu_max_value cmd set overflow! value 0x10, bit \(28, 24\)$"):
        ig.gen_op_cmd("Active", active("Relu", 8, relu_max_value=16))


def test_prelu():
    attrs = dict(cmd_addr=A, data0_addr=D, data1_addr=0x60000000, out_addr=O, shape=[100], calc_type="PRelu",
                 data0_format="fp16", data1_format="int8", out_format="fp16", data0_scale=1.0, data1_scale=0.5,
                 out_scale=1.0, relu_max_value=0)
    c0, c1 = unpack(ACTIVE, ig.gen_op_cmd("Active", attrs)[1])
    assert (c0["clr_cache0"], c0["clr_cache1"], c1["clr_cache0"], c1["clr_cache1"]) == (1, 1, 0, 0)
    assert c1["data1_addr"] == 0x60000000 + 64 and c1["data0_addr"] == D + 128
    assert c0["in1_format"] == 1 and c0["in1_scale"] == f32(0.5) and c0["active_mode"] == 0
    assert (c0["para"], c0["para2"], c0["para3"]) == (0, 0, 0)


@pytest.mark.parametrize("over, error, message", [
    (dict(calc_type="Relu6"), AssertionError, "^$"),
    (dict(calc_type="relu"), AssertionError, "^$"),
    (dict(data_format="fp32"), AssertionError, r"^\[BUG\] in0_format fp32 not supported$"),
    (dict(out_format="fp32"), AssertionError, r"^\[BUG\] out_format fp32 not supported$"),
    (dict(data_scale="x"), TypeError, "data_scale"),
])
def test_active_refusals(over, error, message):
    with pytest.raises(error, match=message):
        ig.gen_op_cmd("Active", active(**over))


def test_mixed_formats():
    cmds = unpack(ACTIVE, ig.gen_op_cmd("Active", active(n=100, data_format="int8", out_format="int16"))[1])
    assert (cmds[0]["in0_format"], cmds[0]["out_format"]) == (1, 2)
    assert (cmds[1]["data0_addr"], cmds[1]["out_addr"]) == (D + 64, O + 128)


def pool(shape, **over):
    attrs = dict(cmd_addr=A, data_addr=D, out_addr=O, data_format="fp16", out_format="fp16", data_scale=1.0,
                 out_scale=1.0, shape=shape, pool_mode="MaxPool", pool_height=2, pool_width=2,
                 data_channel_bias_width=shape[-1], out_channel_bias_width=shape[-1],
                 data_width_bias_width=shape[2] if len(shape) > 2 else 1, out_width_bias_width=3)
    attrs.update(over)
    return attrs


def test_pool_channel_slices(config):
    config.OP_FP16_UNIT_CHANNEL = 16
    names, words = ig.gen_op_cmd("Pool", pool([1, 4, 6, 40]))
    cmds = unpack(POOL, words)
    assert names == ["op"] * 3 and len(words) == 51
    assert [c["channel"] for c in cmds] == [16, 16, 8]
    assert [c["data_addr"] for c in cmds] == [D, D + 32, D + 64]
    assert [c["out_addr"] for c in cmds] == [O, O + 32, O + 64]
    assert [c["next_cmd_addr"] for c in cmds] == [A + 68, A + 136, A + 204]
    assert [c["clr_cache"] for c in cmds] == [1, 0, 0]
    for c in cmds:
        assert (c["height"], c["width"], c["pool_mode"], c["para"], c["proc_type"]) == (4, 6, 0, 0, 1)
        assert (c["in_c_stride"], c["in_wc_stride"], c["out_c_stride"], c["out_wc_stride"]) == (40, 240, 40, 120)
        assert (c["pool_height"], c["pool_width"]) == (2, 2) and c["out_scale"] == c["in_scale"] == f32(1.0)
    assert uncovered_bits_zero(POOL, words)


def test_pool_batch_folds_and_average(config):
    config.OP_FP16_UNIT_CHANNEL = 16
    cmd, = unpack(POOL, ig.gen_op_cmd("Pool", pool([2, 3, 5, 16], pool_mode="AvgPool", pool_h_w=f16(4.0)))[1])
    assert (cmd["height"], cmd["channel"], cmd["pool_mode"], cmd["para"]) == (6, 16, 1, f16(4.0))
    assert ig.gen_op_cmd("Pool", pool([1, 4, 6, 0], data_format="bad")) == ([], [])
    cmds = unpack(POOL, ig.gen_op_cmd("Pool", pool([1, 2, 2, 32], data_format="int8"))[1])
    assert (cmds[1]["data_addr"], cmds[1]["out_addr"], cmds[1]["in_format"]) == (D + 16, O + 32, 1)


@pytest.mark.parametrize("over, error, message", [
    (dict(shape=[2, 2048, 1, 1]), AssertionError, r"^\[ERROR\] height 4096 or width 1 error$"),
    (dict(shape=[1, 1, 4096, 1]), AssertionError, r"^\[ERROR\] height 1 or width 4096 error$"),
    (dict(shape=[4, 6, 40]), AssertionError, r"^\[ERROR\] pool shape \[4, 6, 40\] error$"),
    (dict(pool_mode="maxpool"), AssertionError, r"^\[BUG\] pool_mode maxpool error$"),
    (dict(pool_mode="AvgPool"), KeyError, "pool_h_w"),
    (dict(pool_height=16), AssertionError, r"^\[BUG\] pool_height cmd set overflow!"),
    (dict(data_format="fp32"), AssertionError, r"^\[BUG\] in_format fp32 not supported$"),
    (dict(out_format="fp32"), AssertionError, r"^\[BUG\] out_format fp32 not supported$"),
])
def test_pool_refusals(over, error, message):
    attrs = pool([1, 4, 6, 40])
    attrs.update(over)
    with pytest.raises(error, match=message):
        ig.gen_op_cmd("Pool", attrs)


def test_pool_accepts_limits():
    assert ig.gen_op_cmd("Pool", pool([1, 4095, 1, 8], pool_height=15, pool_width=15))[0] == ["op"]
