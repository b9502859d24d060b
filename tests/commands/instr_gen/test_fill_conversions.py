"""FillCmd, the conversions through fp32, Fp16ToFp32Cmd and the four conversions routed through CopyCmd."""

import pytest

import npu_compiler.d180.instr_gen as ig
from op_fields import f32, uncovered_bits_zero, unpack

FILL = ig.FillCmd.FILL_CMD_LIST
C, D, O = 0x20000000, 0x10000000, 0x40000000


def fill(n, fmt="fp16"):
    return dict(cmd_addr=C, out_addr=O, shape=[n], out_format=fmt)


@pytest.mark.parametrize("n, tiles", [
    (1, [(0, 1, 1, 1)]),
    (64, [(0, 1, 1, 64)]),
    (100, [(0, 1, 1, 64), (64, 1, 1, 36)]),
    (262080, [(0, 1, 4095, 64)]),
    (262081, [(0, 1, 4095, 64), (262080, 1, 1, 1)]),
    (300000, [(0, 1, 4095, 64), (262080, 1, 592, 64), (299968, 1, 1, 32)]),
    (1073217600, [(0, 4095, 4095, 64)]),
])
def test_fill_split(n, tiles):
    names, words = ig.gen_op_cmd("FILL", fill(n))
    cmds = unpack(FILL, words)
    assert names == ["op"] * len(tiles)
    for i, (cmd, (offset, h, w, c)) in enumerate(zip(cmds, tiles)):
        assert (cmd["height"], cmd["width"], cmd["channel"]) == (h, w, c)
        assert (cmd["in_c_stride"], cmd["out_c_stride"], cmd["in_wc_stride"], cmd["out_wc_stride"]) == (c, c, w * c, w * c)
        assert cmd["out_addr"] == O + 2 * offset and cmd["next_cmd_addr"] == C + 68 * (i + 1)
        assert cmd["clr_cache"] == (i == 0) and cmd["data_addr"] == 0xFFFFFFFE and cmd["proc_type"] == 2
        assert cmd["para"] == 0 and cmd["in_format"] == 0 and cmd["out_format"] == 0
    assert uncovered_bits_zero(FILL, words)


@pytest.mark.parametrize("fmt, code, step", [("fp16", 0, 128), ("int8", 1, 64), ("int16", 2, 128)])
def test_fill_formats(fmt, code, step):
    c0, c1 = unpack(FILL, ig.gen_op_cmd("FILL", fill(100, fmt))[1])
    assert c0["out_format"] == c1["out_format"] == code and c1["out_addr"] == O + step


@pytest.mark.parametrize("shape", [[0], [3, 0, 5]])
def test_fill_of_an_empty_region_makes_no_command(shape):
    assert ig.gen_op_cmd("FILL", dict(fill(1), shape=shape)) == ([], [])


def test_fill_refusals():
    with pytest.raises(AssertionError):
        ig.gen_op_cmd("FILL", fill(1073217601))
    with pytest.raises(AssertionError, match=r"^\[BUG\] out_format fp32 not supported$"):
        ig.gen_op_cmd("FILL", fill(10, "fp32"))
    assert ig.gen_op_cmd("FILL", dict(fill(1), shape=[]))[0] == ["op"]  # a scalar holds one element


def convert(n, **over):
    attrs = dict(cmd_addr=C, data_addr=D, out_addr=O, shape=[n], data_scale=1.0, out_scale=0.5)
    attrs.update(over)
    return attrs


# key -> (format_proc_mode, input bytes, output bytes)
F32_CONVERSIONS = {"Fp32ToInt8": (2, 4, 1), "Fp32ToInt16": (3, 4, 2), "Int8ToFp32": (4, 1, 4),
                   "Int16ToFp32": (5, 2, 4)}


@pytest.mark.parametrize("key", sorted(F32_CONVERSIONS))
def test_f32_conversion_of_1000_elements(key):
    mode, in_size, out_size = F32_CONVERSIONS[key]
    cls = getattr(ig, key + "Cmd")
    table = [v for k, v in vars(cls).items() if k.endswith("_CMD_LIST")][0]
    inst = cls()
    names, words = inst.gen_cmd(convert(1000, data_format="int16", out_format="int16"))
    assert names == ["op", "op"] and inst.cmd is words and len(words) == 34
    c0, c1 = unpack(table, words)
    assert (c0["height"], c0["width"], c0["channel"], c0["in_wc_stride"], c0["in_c_stride"]) == (1, 31, 32, 992, 32)
    assert (c1["height"], c1["width"], c1["channel"], c1["out_wc_stride"], c1["out_c_stride"]) == (1, 1, 8, 8, 8)
    assert (c0["data_addr"], c0["out_addr"]) == (D, O)
    assert (c1["data_addr"], c1["out_addr"]) == (D + 992 * in_size, O + 992 * out_size)
    assert (c0["next_cmd_addr"], c1["next_cmd_addr"], c0["clr_cache"], c1["clr_cache"]) == (C + 68, C + 136, 1, 0)
    for cmd in (c0, c1):
        assert (cmd["format_proc_mode"], cmd["proc_type"], cmd["op_type"]) == (mode, 7, 1)
        assert (cmd["out_scale"], cmd["in_scale"]) == (f32(0.5), f32(1.0))
    assert uncovered_bits_zero(table, words)


def test_fp16_to_fp32_of_300005_elements():
    names, words = ig.gen_op_cmd("Fp16ToFp32", dict(cmd_addr=C, data_addr=D, out_addr=O, shape=[300005]))
    cmds = unpack(ig.Fp16ToFp32Cmd.FP16TOFP32_CMD_LIST, words)
    assert names == ["op"] * 3 and len(words) == 51
    expected = [(2, 4095, 32, D, O, C + 68, 1, 32, 131040),
                (1, 1185, 32, D + 524160, O + 1048320, C + 136, 0, 32, 37920),
                (1, 1, 5, D + 600000, O + 1200000, C + 204, 0, 5, 5)]
    for cmd, (h, w, c, d, o, nxt, clr, cs, wcs) in zip(cmds, expected):
        assert (cmd["height"], cmd["width"], cmd["channel"], cmd["data_addr"], cmd["out_addr"]) == (h, w, c, d, o)
        assert (cmd["next_cmd_addr"], cmd["clr_cache"], cmd["in_c_stride"], cmd["out_wc_stride"]) == (nxt, clr, cs, wcs)
        assert (cmd["format_proc_mode"], cmd["proc_type"]) == (1, 7)
    assert all(words[17 * i + j] == 0 for i in range(3) for j in (3, 4, 11, 12, 13, 14, 15, 16))


@pytest.mark.parametrize("n, tiles", [(131040, [(1, 4095, 32)]), (131072, [(1, 4095, 32), (1, 1, 32)]),
                                      (262145, [(2, 4095, 32), (1, 2, 32), (1, 1, 1)]), (33, [(1, 1, 32), (1, 1, 1)]),
                                      (536608800, [(4095, 4095, 32)])])
def test_f32_tiles(n, tiles):
    cmds = unpack(ig.Fp32ToInt8Cmd.FP32TOINT8_CMD_LIST, ig.gen_op_cmd("Fp32ToInt8", convert(n))[1])
    assert [(c["height"], c["width"], c["channel"]) for c in cmds] == tiles


def test_f32_conversion_refusals_and_empty_regions():
    with pytest.raises(AssertionError):
        ig.gen_op_cmd("Fp32ToInt8", convert(536608801))
    with pytest.raises(AssertionError, match=r"^\[BUG\] next_cmd_addr cmd set overflow! value 0x100000004"):
        ig.gen_op_cmd("Int8ToFp32", convert(10, cmd_addr=2 ** 32 - 64))
    with pytest.raises(KeyError, match="data_scale"):
        ig.Fp32ToInt16Cmd().gen_cmd({k: v for k, v in convert(10).items() if k != "data_scale"})
    assert ig.gen_op_cmd("Fp16ToFp32", dict(cmd_addr=C, data_addr=D, out_addr=O, shape=[4, 0])) == ([], [])
    assert ig.gen_op_cmd("Int16ToFp32", convert(1, shape=[0])) == ([], [])


def copy_like(**over):
    attrs = dict(shape=[1, 2, 80], cmd_addr=256, data_addr=0, out_addr=4096, data_channel_bias_width=80,
                 out_channel_bias_width=80, data_width_bias_width=1, out_width_bias_width=1, data_scale=1.0,
                 out_scale=0.5)
    attrs.update(over)
    return attrs


COPY_ROUTED = {"Fp16ToInt8": ("fp16", "int8"), "Fp16ToInt16": ("fp16", "int16"), "Int8ToFp16": ("int8", "fp16"),
               "Int16ToFp16": ("int16", "fp16")}


@pytest.mark.parametrize("key", sorted(COPY_ROUTED))
def test_copy_routed_conversion_is_the_copy(config, key):
    config.OP_FP16_UNIT_CHANNEL = 64
    data_format, out_format = COPY_ROUTED[key]
    request = copy_like(data_format="int4", out_format="int4", extra=1)
    before = dict(request)
    got = ig.gen_op_cmd(key, request)
    assert got == ig.gen_op_cmd("Copy", copy_like(data_format=data_format, out_format=out_format))
    assert request == before
    cmds = unpack(ig.CopyCmd.COPY_CMD_LIST, got[1])
    codes = {"fp16": 0, "int8": 1, "int16": 2}
    assert all((c["in_format"], c["out_format"], c["proc_type"]) ==
               (codes[data_format], codes[out_format], 2) for c in cmds)


def test_fp16_to_int8_worked_example(config):
    config.OP_FP16_UNIT_CHANNEL = 64
    inst = ig.Fp16ToInt8Cmd()
    names, words = inst.gen_cmd(copy_like())
    assert names == ["op", "op"] and inst.cmd is words
    c0, c1 = unpack(ig.CopyCmd.COPY_CMD_LIST, words)
    assert (c0["next_cmd_addr"], c0["data_addr"], c0["out_addr"], c0["clr_cache"]) == (324, 0, 4096, 1)
    assert (c0["height"], c0["width"], c0["channel"], c0["in_c_stride"], c0["in_wc_stride"]) == (1, 2, 64, 80, 160)
    assert (c0["out_scale"], c0["in_scale"]) == (f32(0.5), f32(1.0))
    assert (c1["next_cmd_addr"], c1["data_addr"], c1["out_addr"], c1["channel"], c1["clr_cache"]) == (392, 128, 4160, 16, 0)
    c0, c1 = unpack(ig.CopyCmd.COPY_CMD_LIST, ig.gen_op_cmd("Int8ToFp16", copy_like())[1])
    assert (c1["data_addr"], c1["out_addr"], c0["in_format"], c0["out_format"]) == (64, 4224, 1, 0)


def test_conversion_unit_is_capped_at_128(config):
    config.OP_FP16_UNIT_CHANNEL = 512
    names, words = ig.gen_op_cmd("Fp16ToInt8", copy_like(shape=[1, 2, 300], data_channel_bias_width=300,
                                                        out_channel_bias_width=300))
    assert [c["channel"] for c in unpack(ig.CopyCmd.COPY_CMD_LIST, words)] == [128, 128, 44]


def test_copy_of_an_empty_region_makes_no_command():
    assert ig.gen_op_cmd("Int16ToFp16", copy_like(shape=[0, 2, 80])) == ([], [])
    assert ig.gen_op_cmd("Copy", copy_like(shape=[2, 0, 80], data_format="fp16", out_format="fp16")) == ([], [])


def test_copy_routed_missing_keys():
    with pytest.raises(KeyError, match="data_scale"):
        ig.Fp16ToInt16Cmd().gen_cmd({k: v for k, v in copy_like().items() if k != "data_scale"})
    with pytest.raises(KeyError, match="cmd_addr"):
        ig.Fp16ToInt16Cmd().gen_cmd({k: v for k, v in copy_like().items() if k not in ("cmd_addr", "shape")})
