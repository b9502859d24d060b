"""CopyCmd: strided copies as 17-word op commands cut along the channel."""

import struct

import pytest

import npu_compiler.d180.instr_gen as ig
from op_fields import counted


def f32(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def request(**over):
    attrs = dict(cmd_addr=256, data_addr=0, out_addr=512, data_format="int8", out_format="int8", data_scale=1.0,
                 out_scale=0.5, shape=[2, 3, 80], data_channel_bias_width=80, out_channel_bias_width=160,
                 data_width_bias_width=1, out_width_bias_width=1)
    attrs.update(over)
    return attrs


def fields(words):
    """The copy fields of one 17-word command."""
    table = ig.CopyCmd.COPY_CMD_LIST
    return {name: (words[w] >> lo) & ((1 << (hi - lo + 1)) - 1) for name, (w, (hi, lo)) in table.items()}


@pytest.fixture
def int8_unit_64(config):
    config.OP_INT8_UNIT_CHANNEL = 64
    return config


def test_worked_example(int8_unit_64):
    attrs = request()
    before = dict(attrs)
    cmd = ig.CopyCmd()
    assert cmd.cmd == []
    names, words = cmd.gen_cmd(attrs)
    assert attrs == before
    assert names == ["op", "op"] and len(words) == 34
    assert cmd.cmd == words
    first = [0x101, 324, 0, 0, 0, 512, (1 << 29) | (1 << 27) | 2, (1 << 20) | (6 << 8) | 64, (80 << 16) | 160,
             480, 960, 0, 0, f32(0.5), f32(1.0), 0, 0]
    second = list(first)
    second[0], second[1], second[2], second[5] = 0x001, 392, 64, 576
    second[7] = (1 << 20) | (6 << 8) | 16
    assert words == first + second


def test_gen_op_cmd_serves_copy(int8_unit_64):
    assert ig.gen_op_cmd("Copy", request()) == ig.CopyCmd().gen_cmd(request())


@pytest.mark.parametrize("fmt, step", [("int8", 64), ("fp16", 128), ("int16", 128)])
def test_second_command_moves_by_unit_elements(config, fmt, step):
    config.OP_INT8_UNIT_CHANNEL = config.OP_INT16_UNIT_CHANNEL = config.OP_FP16_UNIT_CHANNEL = 64
    _, words = ig.CopyCmd().gen_cmd(request(data_format=fmt, out_format=fmt))
    one, two = fields(words[:17]), fields(words[17:])
    assert (one["channel"], one["clr_cache"], two["channel"], two["clr_cache"]) == (64, 1, 16, 0)
    assert two["data_addr"] - one["data_addr"] == step and two["out_addr"] - one["out_addr"] == step


@pytest.mark.parametrize("fmt, code", [("fp16", 0), ("int8", 1), ("int16", 2)])
def test_format_codes(fmt, code):
    f = fields(ig.CopyCmd().gen_cmd(request(data_format=fmt, out_format=fmt, shape=[4, 8]))[1])
    assert (f["in_format"], f["out_format"], f["proc_type"]) == (code, code, 2)


@pytest.mark.parametrize("pixels, hw", [(4094, (1, 4094)), (4095, (1, 4095)), (4096, (2, 2048)), (8190, (2, 4095))])
def test_contiguous_rows_split(pixels, hw):
    f = fields(ig.CopyCmd().gen_cmd(request(shape=[pixels, 8], data_channel_bias_width=8,
                                            out_channel_bias_width=8))[1][:17])
    assert (f["height"], f["width"]) == hw
    assert f["in_wc_stride"] == hw[1] * 8 and f["out_wc_stride"] == hw[1] * 8


def test_contiguous_rows_without_split():
    with pytest.raises(AssertionError, match=r"4099 pixels"):
        ig.CopyCmd().gen_cmd(request(shape=[4099, 8]))


def test_one_dimensional_shape():
    f = fields(ig.CopyCmd().gen_cmd(request(shape=[12]))[1])
    assert (f["height"], f["width"], f["channel"]) == (1, 1, 12)


def test_strided_geometry():
    f = fields(ig.CopyCmd().gen_cmd(request(shape=[5, 7, 16], data_width_bias_width=9, out_width_bias_width=11,
                                            data_channel_bias_width=32, out_channel_bias_width=48))[1])
    assert (f["height"], f["width"], f["channel"]) == (5, 7, 16)
    assert (f["in_c_stride"], f["out_c_stride"], f["in_wc_stride"], f["out_wc_stride"]) == (32, 48, 9 * 32, 11 * 48)


def test_strided_limits():
    with pytest.raises(AssertionError, match=r"^\[ERROR\] width 4096 or height 1 not supported$"):
        ig.CopyCmd().gen_cmd(request(shape=[1, 4096, 16], data_width_bias_width=4096, out_width_bias_width=4096))
    names, _ = ig.CopyCmd().gen_cmd(request(shape=[4095, 4095, 8], data_width_bias_width=4095,
                                            out_width_bias_width=4095, data_channel_bias_width=8,
                                            out_channel_bias_width=8))
    assert names == ["op"]


def test_conversion_uses_fp16_unit(config):
    config.OP_FP16_UNIT_CHANNEL = 32
    config.OP_INT8_UNIT_CHANNEL = 64
    names, _ = ig.CopyCmd().gen_cmd(request(data_format="fp16", out_format="int8"))
    assert names == ["op"] * 3
    config.OP_INT8_UNIT_CHANNEL = 512
    names, _ = ig.CopyCmd().gen_cmd(request(data_format="int8", out_format="int8", shape=[2, 200]))
    assert names == ["op"] * 2   # the unit is capped at 128


def test_zero_channels():
    assert ig.CopyCmd().gen_cmd(request(shape=[2, 3, 0], data_format="bad8", out_format="int8")) == ([], [])


@pytest.mark.parametrize("data, out, message", [
    ("fp32", "int8", r"^\[BUG\] data_format fp32 not supported$"),
    ("fp16", "fp32", r"^\[BUG\] out_format fp32 not supported$"),
])
def test_unknown_formats(data, out, message):
    with pytest.raises(AssertionError, match=message):
        ig.CopyCmd().gen_cmd(request(data_format=data, out_format=out))


def test_equal_unknown_formats_fail_in_the_unit_lookup():
    with pytest.raises(AssertionError, match=r"fp32"):
        ig.CopyCmd().gen_cmd(request(data_format="fp32", out_format="fp32"))


@pytest.mark.parametrize("over, field", [
    (dict(data_channel_bias_width=65536, data_width_bias_width=2, shape=[1, 2, 8]), "in_c_stride"),
    (dict(out_addr=1 << 32), "out_addr"),
])
def test_field_overflow(over, field):
    with pytest.raises(AssertionError, match=r"^\[BUG\] %s cmd set overflow!" % field):
        ig.CopyCmd().gen_cmd(request(**over))


def test_missing_key_is_the_first_in_read_order():
    attrs = request()
    del attrs["shape"], attrs["data_scale"]
    with pytest.raises(KeyError, match="data_scale"):
        ig.CopyCmd().gen_cmd(attrs)


def test_failure_keeps_previous_words(int8_unit_64):
    cmd = ig.CopyCmd()
    _, words = cmd.gen_cmd(request())
    with pytest.raises(AssertionError):
        cmd.gen_cmd(request(data_format="fp32", out_format="int8"))
    assert cmd.cmd == words


def test_copy_traffic(int8_unit_64):
    info = counted("Copy", request(data_addr=0x10000000, out_addr=0x40000000, out_format="int16"))
    assert info["read"]["DATA"] == 480 and info["write"]["DATA_OUT"] == 960
