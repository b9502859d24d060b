"""ReduceCmd: classification, modes, temporary sizes and the three shapes of reduction."""

import pytest

import npu_compiler.d180.instr_gen as ig
from op_fields import counted, f16, f32, uncovered_bits_zero, unpack

REDUCE = ig.ReduceCmd.REDUCE_CMD_LIST
A, D, O, T = 0x20000000, 0x10000000, 0x10100000, 0x10200000


@pytest.fixture(autouse=True)
def unit_64(config):
    config.OP_FP16_UNIT_CHANNEL = 64


def reduce(shape, axis, reduce_type="Sum", **over):
    attrs = dict(shape=shape, axis=axis, reduce_type=reduce_type, cmd_addr=A, data_addr=D, out_addr=O, tmp_addr=T,
                 data_format="fp16", out_format="fp16", data_scale=1.0, out_scale=1.0)
    attrs.update(over)
    return attrs


def gen(*args, **kw):
    names, words = ig.gen_op_cmd("Reduce", reduce(*args, **kw))
    assert names == ["op"] * (len(words) // 17) and uncovered_bits_zero(REDUCE, words)
    return unpack(REDUCE, words)


@pytest.mark.parametrize("shape, axis, kind, hwc", [
    ([7], 0, "reduce_all", [1, 1, 7]), ([1, 1, 300], 2, "reduce_all", [1, 1, 300]),
    ([300, 1, 1], 0, "reduce_all", [1, 1, 300]), ([2, 3], 1, "reduce_channel", [1, 2, 3]),
    ([3, 5, 1], 1, "reduce_channel", [1, 3, 5]), ([1, 49, 64], 1, "reduce_width", [1, 49, 64]),
    ([5, 1, 7], 1, "reduce_width", [5, 1, 7]), ([4, 1], 1, "reduce_channel", [1, 4, 1]),
    ([0, 5], 1, "reduce_all", [1, 1, 5]), ([2, 0, 3], 0, "reduce_all", [1, 1, 2]),
])
def test_classification(shape, axis, kind, hwc):
    assert ig.ReduceCmd()._get_reduce_dim_type(shape, axis) == (kind, hwc)


def test_modes():
    cmd = ig.ReduceCmd()
    assert [cmd._get_reduce_mode(t) for t in ("Sum", "Mean", "Max", "Min")] == [0, 0, 1, 2]
    for bad in ("sum", "Avg"):
        with pytest.raises(AssertionError, match=r"^\[BUG\] reduce type %s error$" % bad):
            cmd._get_reduce_mode(bad)


@pytest.mark.parametrize("c, size", [(1, 0), (63, 0), (64, 0), (65, 4), (127, 4), (128, 4), (129, 6), (300, 10),
                                     (4032, 126), (4033, 128), (4095, 128), (4096, 128)])
def test_all_elements_tmp_size(c, size):
    for fmt in ("fp16", "int16", "int8"):
        assert ig.get_tmp_size("Reduce", {"shape": [c], "axis": 0, "out_format": fmt}) == size


@pytest.mark.parametrize("c", [4097, 262143, 262144])
def test_all_elements_limit_is_a_user_error(c):
    with pytest.raises(AssertionError, match=r"^\[ERROR\] Reduce num %d is not supported$" % c):
        ig.get_tmp_size("Reduce", {"shape": [c], "axis": 0, "out_format": "fp16"})


@pytest.mark.parametrize("w, c, size", [(10, 1, 20), (10, 64, 20), (10, 65, 40), (10, 128, 40), (10, 129, 60),
                                        (10, 4096, 1280), (1, 4032, 126)])
def test_channel_tmp_size(w, c, size):
    assert ig.get_tmp_size("Reduce", {"shape": [w, c], "axis": 1, "out_format": "int8"}) == size


def test_channel_limit():
    with pytest.raises(AssertionError, match=r"^\[ERROR\] Reduce channel num 4097 is not supported$"):
        ig.get_tmp_size("Reduce", {"shape": [10, 4097], "axis": 1, "out_format": "fp16"})


@pytest.mark.parametrize("h, w, ok", [(4095, 4095, True), (5000, 10, False), (10, 5000, False), (4096, 4096, False)])
def test_width_limit_refuses_what_one_command_cannot_hold(h, w, ok):
    attrs = {"shape": [h, w, 3], "axis": 1, "out_format": "fp16"}
    if ok:
        assert ig.get_tmp_size("Reduce", attrs) == 0
    else:
        with pytest.raises(AssertionError, match=r"^\[ERROR\] Reduce height num %d or width num %d is not supported$"
                           % (h, w)):
            ig.get_tmp_size("Reduce", attrs)


def test_tmp_size_requests_and_formats():
    assert ig.get_tmp_size("Reduce", {"shape": [1, 1, 300], "axis": 2, "out_format": "fp16"}) == 10
    assert ig.get_tmp_size("Reduce", {"shape": [10, 100], "axis": 1, "out_format": "fp16"}) == 40
    assert ig.get_tmp_size("Reduce", {"shape": [1, 49, 64], "axis": 1, "out_format": "fp16"}) == 0
    assert ig.get_tmp_size("Reduce", {"shape": [64], "axis": 0, "out_format": "fp32"}) == 0
    with pytest.raises(AssertionError, match=r"^\[ERROR\] out_format fp32 not supported$"):
        ig.get_tmp_size("Reduce", {"shape": [65], "axis": 0, "out_format": "fp32"})
    # a missing format is completed at the entry, as gen_op_cmd completes it
    assert ig.get_tmp_size("Reduce", {"shape": [10, 100], "axis": 1}) == 40
    inst = ig.ReduceCmd()
    inst.get_tmp_size({"shape": [10], "axis": 0, "out_format": "int8"})
    assert inst.format == "int8"


def test_all_elements_one_command():
    cmd, = gen([64], 0)
    assert (cmd["op_type"], cmd["clr_cache"], cmd["next_cmd_addr"], cmd["proc_type"], cmd["reduce_mode"]) == \
        (1, 1, A + 68, 3, 0)
    assert (cmd["height"], cmd["width"], cmd["channel"], cmd["in_c_stride"], cmd["out_c_stride"]) == (1, 1, 64, 64, 1)
    assert (cmd["in_wc_stride"], cmd["out_wc_stride"], cmd["data_addr"], cmd["out_addr"]) == (64, 1, D, O)
    assert cmd["para"] == 0x3C00 and cmd["in_scale"] == cmd["out_scale"] == 0x3F800000
    assert gen([48], 0, "Mean")[0]["para"] == f16(48.0) and gen([1], 0, "Mean")[0]["para"] == 0x3C00
    mixed, = gen([8], 0, data_format="int8", out_format="int16")
    assert (mixed["in_format"], mixed["out_format"]) == (1, 2)


def test_all_elements_two_commands():
    first, second = gen([128], 0)
    assert (first["width"], first["channel"], first["data_addr"], first["out_addr"], first["out_format"]) == \
        (2, 64, D, T, 0)
    assert (first["in_c_stride"], first["out_c_stride"], first["in_wc_stride"], first["out_wc_stride"]) == (64, 1, 128, 2)
    assert (second["clr_cache"], second["next_cmd_addr"], second["data_addr"], second["out_addr"]) == (0, A + 136, T, O)
    assert (second["channel"], second["in_c_stride"], second["in_wc_stride"], second["out_wc_stride"]) == (2, 2, 2, 1)
    assert second["para"] == 0x3C00
    mean = gen([128], 0, "Mean")
    assert mean[0] == first and mean[1]["para"] == f16(128.0)
    assert [c["reduce_mode"] for c in gen([192], 0, "Max")] == [1, 1]


@pytest.mark.parametrize("fmt, size", [("fp16", 2), ("int8", 1), ("int16", 2)])
def test_all_elements_three_commands(fmt, size):
    units, rest, final = gen([129], 0, "Mean", data_format=fmt, out_format="int8")
    assert (units["width"], units["channel"], units["in_wc_stride"], units["out_wc_stride"], units["out_addr"]) == \
        (2, 64, 128, 2, T)
    assert (rest["channel"], rest["data_addr"], rest["out_addr"], rest["in_wc_stride"], rest["in_c_stride"]) == \
        (1, D + 128 * size, T + 4, 2, 2)
    assert (final["channel"], final["data_addr"], final["in_c_stride"], final["in_format"], final["out_format"]) == \
        (3, T, 3, 0, 1)
    assert [c["clr_cache"] for c in (units, rest, final)] == [1, 0, 0]
    assert [c["next_cmd_addr"] for c in (units, rest, final)] == [A + 68, A + 136, A + 204]
    assert (units["para"], rest["para"], final["para"]) == (0x3C00, 0x3C00, 0x5808)
    assert units["in_format"] == rest["in_format"] and units["out_format"] == rest["out_format"] == 0


def test_all_elements_format_messages():
    with pytest.raises(AssertionError, match=r"^\[BUG\] in_format fp32 not supported$"):
        gen([65], 0, data_format="fp32", out_format="fp32")
    with pytest.raises(AssertionError, match=r"^\[BUG\] out_format fp32 not supported$"):
        gen([65], 0, out_format="fp32")


def test_channel_one_group():
    cmd, = gen([10, 32], 1)
    words = ig.gen_op_cmd("Reduce", reduce([10, 32], 1))[1]
    assert words[0] == 0x101 and words[6] == 3 and words[9] == 320 and words[10] == 10 and words[11] == 0x3C00
    assert (cmd["width"], cmd["channel"], cmd["in_c_stride"], cmd["out_c_stride"]) == (10, 32, 32, 1)
    assert gen([10, 32], 1, "Mean")[0]["para"] == f16(32.0)
    assert ig.gen_op_cmd("Reduce", reduce([10, 32], 1, "Max"))[1][6] == 0x203


def test_channel_several_groups():
    cmds = gen([10, 100], 1, "Mean", data_format="int8", out_format="int16")
    g0, g1, final = cmds
    assert (g0["channel"], g1["channel"], g0["clr_cache"], g1["clr_cache"]) == (64, 36, 1, 0)
    assert (g0["data_addr"], g1["data_addr"], g0["out_addr"], g1["out_addr"]) == (D, D + 64, T, T + 2)
    for g in (g0, g1):
        assert (g["in_c_stride"], g["in_wc_stride"], g["out_c_stride"], g["out_wc_stride"]) == (100, 1000, 2, 20)
        assert (g["in_format"], g["out_format"], g["para"]) == (1, 0, 0x3C00)
    assert (final["channel"], final["data_addr"], final["out_addr"], final["in_c_stride"], final["in_wc_stride"]) == \
        (2, T, O, 2, 20)
    assert (final["in_format"], final["out_format"], final["para"], final["clr_cache"]) == (0, 2, 0x5640, 0)
    assert [c["next_cmd_addr"] for c in cmds] == [A + 68, A + 136, A + 204]
    with pytest.raises(AssertionError, match=r"^\[ERROR\] out_format fp32 not supported$"):
        gen([10, 100], 1, out_format="fp32")


def test_width_road_of_global_average_pooling():
    cmds = gen([1, 49, 512], 1, "Mean")
    assert len(cmds) == 8
    for i, cmd in enumerate(cmds):
        assert (cmd["data_addr"], cmd["out_addr"], cmd["reduce_axis"], cmd["para"]) == (D + 128 * i, O + 128 * i, 1,
                                                                                        f16(49.0))
    assert ig.get_tmp_size("Reduce", reduce([1, 49, 512], 1)) == 0


def test_width_words():
    words = ig.gen_op_cmd("Reduce", reduce([2, 7, 32], 1, "Mean"))[1]
    assert words[0] == 0x101 and words[6] == 0x83 and words[7] == (2 << 20) | (7 << 8) | 32
    assert words[8] == (32 << 16) | 32 and words[9] == 224 and words[10] == 32 and words[11] == 0x4700
    assert words[13] == words[14] == f32(1.0)
    c0, c1 = gen([1, 4, 65], 1, data_format="int8", out_format="fp16")
    assert (c0["channel"], c1["channel"], c1["data_addr"], c1["out_addr"]) == (64, 1, D + 64, O + 128)
    assert c0["in_wc_stride"] == 260 and c0["out_wc_stride"] == c1["in_c_stride"] == 65


@pytest.mark.parametrize("shape, axis", [([1, 49, 512], 1), ([200], 0), ([10, 100], 1)])
def test_other_units_are_refused(config, shape, axis):
    config.OP_FP16_UNIT_CHANNEL = 32
    with pytest.raises(AssertionError, match=r"^\[ERROR\] Reduce splits channels into groups of 64: "
                                             r"Config.OP_FP16_UNIT_CHANNEL must be 64, not 32$"):
        ig.gen_op_cmd("Reduce", reduce(shape, axis))


def test_single_pass_reductions_ignore_the_unit(config):
    config.OP_FP16_UNIT_CHANNEL = 128
    assert len(gen([10, 100], 1)) == 1
    assert len(gen([64], 0)) == 1


def test_reduce_words_append_to_the_object():
    inst = ig.ReduceCmd()
    names, words = inst.gen_cmd(reduce([129], 0))
    assert words is inst.cmd and len(words) == 51
    names2, words2 = inst._gen_reduce_all_cmd(reduce([129], 0), 129)
    assert words2 is inst.cmd and len(words2) == 102 and names2 == ["op"] * 3


def test_reduce_failures():
    with pytest.raises(IndexError):
        gen([4, 5], 2)
    with pytest.raises(KeyError, match="axis"):
        ig.gen_op_cmd("Reduce", {"shape": [4]})
    with pytest.raises(KeyError, match="tmp_addr"):
        ig.gen_op_cmd("Reduce", {k: v for k, v in reduce([4], 0).items() if k != "tmp_addr"})
    with pytest.raises(AssertionError, match=r"^\[BUG\] width cmd set overflow!"):
        gen([2, 4096, 3], 1)
    assert gen([2, 3], -1) == gen([2, 3], 1)


def test_reduce_traffic():
    info = counted("Reduce", reduce([1, 49, 512], 1))
    assert info["read"]["DATA"] == 49 * 512 * 2 and info["write"]["DATA"] == 512 * 2
