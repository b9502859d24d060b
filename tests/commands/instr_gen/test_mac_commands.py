"""Command words of the MAC-array kinds: conv2d, deconv, fc (with its weight copies),
transpose and ds_conv2d."""

import pytest

import npu_compiler.d180.instr_gen as ig
from op_fields import counted


@pytest.fixture
def units(monkeypatch, config):
    """Sets the generator's MAC-array units (module constants copied from Config at import)."""
    def set_units(row=32, col16=32, col8=32, compress=False, **trans):
        monkeypatch.setattr(ig, "ROW_UNIT", row)
        monkeypatch.setattr(ig, "COL_UNIT_16BIT", col16)
        monkeypatch.setattr(ig, "COL_UNIT_8BIT", col8)
        for name, value in trans.items():
            monkeypatch.setattr(ig, name, value)
        config.DATA_COMPRESS_ENABLE = compress
    set_units()
    return set_units


def field(words, table, name):
    w, (hi, lo) = table[name]
    return (words[w] >> lo) & ((1 << (hi - lo + 1)) - 1)


CONV = ig.Conv2DCmd.CONV2D_CMD_LIST
FC = ig.MatMulCmd.MATMUL_CMD_LIST
DS = ig.DepthwiseConv2dCmd.DS_CONV2D_CMD_LIST
TR = ig.TransposeCmd.TRANSPOSE_CMD_LIST


def conv_request(**over):
    attrs = dict(cmd_addr=256, data_addr=0x10000000, weight_addr=0x60000000, out_addr=0x10001000, bias_value=None,
                 data_shape=[1, 8, 8, 16], weight_shape=[3, 3, 16, 32], out_shape=[1, 8, 8, 32],
                 dilation_height=1, dilation_width=1, stride_height=1, stride_width=1, padding_top=1,
                 padding_bottom=1, padding_left=1, padding_right=1, data_format="int8", weight_format="int8",
                 out_format="int8", data_scale=0.5, weight_scale=0.25, out_scale=1.0)
    attrs.update(over)
    return attrs


# ---- conv2d -------------------------------------------------------------------

def test_conv2d_full_request(units):
    attrs = conv_request()
    names, words = ig.gen_op_cmd("Conv2D", attrs)
    assert names == ["conv2d"]
    assert words == [0x141, 304, 0x10000000, 0x60000000, 0x10001000, 0x00100020, 0x01011020, 0x00080008,
                     0x01071133, 0x11401111, 0x00080008, 0x00FF0000]
    cmd = ig.Conv2DCmd()
    assert cmd.cmd == [0] * 12
    result = cmd.gen_cmd(attrs)
    assert result[1] is cmd.cmd


def test_conv2d_16x16_filter_overflows(units):
    with pytest.raises(AssertionError, match=r"^\[BUG\] filter_height cmd set overflow! value 0x10, bit \(8, 4\)$"):
        ig.gen_op_cmd("Conv2D", conv_request(weight_shape=[16, 16, 16, 32]))


@pytest.mark.parametrize("formats, col_unit, codes", [
    (("int8", "int8", "int8"), 8, (1, 1, 1)),
    (("int8", "int16", "int8"), 16, (1, 0, 1)),
    (("int16", "int8", "int16"), 16, (0, 1, 0)),
])
def test_conv2d_column_unit_and_format_codes(units, formats, col_unit, codes):
    units(row=32, col16=16, col8=8)
    d, w, o = formats
    words = ig.gen_op_cmd("Conv2D", conv_request(data_format=d, weight_format=w, out_format=o, data_scale=0.01,
                                                 weight_scale=0.01))[1]
    assert field(words, CONV, "w_col_loop_num") == 32 // col_unit and field(words, CONV, "w_last_col") == col_unit
    assert tuple(field(words, CONV, f) for f in ("data_format", "weight_format", "out_format")) == codes


@pytest.mark.parametrize("formats", [("int8", "fp16", "int8"), ("int16", "fp16", "int16")])
def test_conv2d_unsupported_weight_format(units, formats):
    d, w, o = formats
    with pytest.raises(AssertionError, match=r"^\[BUG\] weight_format fp16 not supported$"):
        ig.Conv2DCmd().gen_cmd(conv_request(data_format=d, weight_format=w, out_format=o))


@pytest.mark.parametrize("in_channel, loops, last", [(64, 2, 32), (65, 3, 1), (5, 1, 5)])
def test_conv2d_row_tiles(units, in_channel, loops, last):
    words = ig.Conv2DCmd().gen_cmd(conv_request(weight_shape=[3, 3, in_channel, 32]))[1]
    assert (field(words, CONV, "w_row_loop_num"), field(words, CONV, "w_last_row")) == (loops, last)


@pytest.mark.parametrize("scales, k, a_q", [
    ((0.5, 0.25, 1.0), 4, 255),
    ((0.3, 1.0, 1.0), 6, 152),
    ((1.0, 1.0, 1.0), 7, 255),
    ((0.5, 0.25, 0.0), 4, 255),      # an out_scale of 0 counts as 1
])
def test_conv2d_output_rescale(units, scales, k, a_q):
    d, w, o = scales
    words = ig.Conv2DCmd().gen_cmd(conv_request(data_scale=d, weight_scale=w, out_scale=o))[1]
    assert (field(words, CONV, "k"), field(words, CONV, "scale_a_q")) == (k, a_q)


@pytest.mark.parametrize("bias_scale, bias_k, b_q", [(3.0, 2, 96), (4.0, 2, 128), (0.4, 0, 51)])
def test_conv2d_bias_rescale(units, bias_scale, bias_k, b_q):
    words = ig.Conv2DCmd().gen_cmd(conv_request(bias_value=[1.0] * 32, bias_scale=bias_scale))[1]
    assert field(words, CONV, "add_bias") == 1
    assert (field(words, CONV, "bias_k"), field(words, CONV, "scale_b_q")) == (bias_k, b_q)


@pytest.mark.parametrize("over, message", [
    (dict(data_scale=2.0, weight_scale=1.0), r"^\[ERROR\] conv2d output rescale 2 \(data_scale 2, weight_scale 1, "
                                             r"out_scale 1\) has no 8-bit encoding"),
    (dict(data_scale=1e-6, weight_scale=1e-3), r"^\[ERROR\] conv2d output rescale 1e-09 .* has no 8-bit encoding"),
    (dict(data_scale=0.0), r"^\[ERROR\] conv2d scales must be positive numbers: data_scale 0, weight_scale 0.25"),
    (dict(weight_scale=-0.5), r"^\[ERROR\] conv2d scales must be positive numbers: .*weight_scale -0.5"),
    (dict(bias_value=[1.0], bias_scale=200.0), r"^\[ERROR\] conv2d bias rescale 200 \(bias_scale 200, out_scale 1\) "
                                               r"has no 8-bit encoding: it must be at most 128"),
    (dict(bias_value=[1.0], bias_scale=-1.0), r"^\[ERROR\] conv2d bias scales must be positive numbers: bias_scale -1"),
])
def test_conv2d_scales_out_of_reach(units, over, message):
    with pytest.raises(AssertionError, match=message):
        ig.Conv2DCmd().gen_cmd(conv_request(**over))


# The MAC-array kinds that read a bias list: the request, its command table, and the
# update_weights request of a 2 x 32 weight (the layout adds one element per output).
BIAS_KINDS = {
    "Conv2D": (lambda bias: conv_request(bias_value=bias, bias_scale=1.0), "CONV",
               dict(weight_shape=[1, 1, 2, 32])),
    "DeConv": (lambda bias: conv_request(weight_shape=[3, 3, 32, 16], bias_value=bias, bias_scale=1.0), "CONV",
               dict(weight_shape=[1, 1, 32, 2])),
    "MatMul": (lambda bias: fc_request(bias_value=bias, bias_scale=1.0), "FC",
               dict(weight_shape=[2, 32], data_format="int8", out_format="int8")),
}


@pytest.mark.parametrize("kind", list(BIAS_KINDS))
@pytest.mark.parametrize("bias_value, add_bias", [(None, 0), ([], 0), ([0.5] * 32, 1)])
def test_add_bias_follows_the_laid_out_bias(units, kind, bias_value, add_bias):
    """An empty bias list lays out no bias, so the command adds none: conv2d, deconv and fc
    alike, through gen_op_cmd."""
    request, table, layout_request = BIAS_KINDS[kind]
    words = ig.gen_op_cmd(kind, request(bias_value))[1]
    assert field(words, {"CONV": CONV, "FC": FC}[table], "add_bias") == add_bias
    layout = ig.update_weights(kind, dict(weight_value=[0.0] * 64, bias_value=bias_value, weight_format="int8",
                                          bias_format="int8", weight_scale=None, bias_scale=None, **layout_request))
    assert len(layout[0]) == 64 + 32 * add_bias


def test_conv2d_missing_bias_scale_is_completed(units):
    attrs = conv_request(bias_value=[1.0])
    with pytest.raises(KeyError, match="bias_scale"):
        ig.Conv2DCmd().gen_cmd(attrs)
    words = ig.gen_op_cmd("Conv2D", attrs)[1]
    assert (field(words, CONV, "bias_k"), field(words, CONV, "scale_b_q")) == (0, 128)


# ---- deconv -------------------------------------------------------------------

def test_deconv_words(units):
    units(row=32, col16=16, col8=16)
    words = ig.gen_op_cmd("DeConv", conv_request(weight_shape=[3, 3, 16, 64], cmd_addr=4096))[1]
    assert words[0] == 0x144 and words[1] == 4144
    assert words[5] == (64 << 16) | 16
    assert [field(words, CONV, f) for f in ("w_row_loop_num", "w_last_row", "w_col_loop_num", "w_last_col")] == \
        [2, 32, 1, 16]


def test_deconv_column_unit_follows_the_switch(units):
    units(row=32, col16=8, col8=16, compress=True)
    on = ig.gen_op_cmd("DeConv", conv_request(data_format="int16", weight_format="int16", out_format="int16"))[1]
    units(row=32, col16=8, col8=16, compress=False)
    off = ig.gen_op_cmd("DeConv", conv_request(data_format="int16", weight_format="int16", out_format="int16"))[1]
    assert [i for i in range(12) if on[i] != off[i]] == [6]
    assert (field(on, CONV, "w_col_loop_num"), field(off, CONV, "w_col_loop_num")) == (1, 2)


@pytest.mark.parametrize("formats, message", [
    (("int8", "fp16", "int8"), r"^\[BUG\] weight format fp16 not supported$"),
    (("int16", "int16", "fp32"), r"^\[BUG\] out format fp32 not supported$"),
    (("fp16", "int8", "int8"), r"^\[BUG\] data_format fp16 not supported$"),
])
def test_deconv_format_messages(units, formats, message):
    d, w, o = formats
    with pytest.raises(AssertionError, match=message):
        ig.DeConvCmd().gen_cmd(conv_request(data_format=d, weight_format=w, out_format=o))


# ---- transpose ----------------------------------------------------------------

def transpose_request(**over):
    attrs = dict(cmd_addr=64, data_addr=256, out_addr=512, batch=3, total_row=12, total_col=20, data_format="int16")
    attrs.update(over)
    return attrs


def test_transpose_words(units):
    units(TRANS_ROW_UNIT_16BIT=8, TRANS_ROW_UNIT_8BIT=8, TRANS_COL_UNIT=16)
    names, words = ig.gen_op_cmd("Transpose", transpose_request())
    assert names == ["transpose"]
    assert words == [0x143, 92, 256, 512, (2 << 16) | 2, (3 << 16) | (4 << 8) | 4, (12 << 16) | 20]
    _, int8 = ig.gen_op_cmd("Transpose", transpose_request(data_format="int8"))
    assert int8 == words[:5] + [words[5] | (1 << 31)] + words[6:]


@pytest.mark.parametrize("total_row, loops, last", [(16, 2, 8), (9, 2, 1), (3, 1, 3)])
def test_transpose_row_tiles(units, total_row, loops, last):
    units(TRANS_ROW_UNIT_16BIT=8)
    words = ig.TransposeCmd().gen_cmd(transpose_request(total_row=total_row))[1]
    assert (field(words, TR, "row_loop_num"), field(words, TR, "last_row")) == (loops, last)


def test_transpose_batch_limits():
    assert field(ig.TransposeCmd().gen_cmd(transpose_request(batch=255))[1], TR, "batch") == 255
    with pytest.raises(AssertionError, match=r"^\[BUG\] batch cmd set overflow! value 0x100, bit \(24, 16\)$"):
        ig.TransposeCmd().gen_cmd(transpose_request(batch=256))


def test_transpose_format():
    with pytest.raises(AssertionError, match=r"^\[BUG\] data_format fp16 not supported$"):
        ig.TransposeCmd().gen_cmd(transpose_request(data_format="fp16"))


# ---- fc -----------------------------------------------------------------------

def fc_request(**over):
    attrs = dict(frozen_weight=True, cmd_addr=0x20000000, data_addr=0x10000000, weight_addr=0x60000000,
                 tmp_addr=0x10008000, out_addr=0x10004000, bias_value=None, data_shape=[4, 64], weight_shape=[64, 32],
                 out_shape=[4, 32], data_format="int8", weight_format="int8", out_format="int8", data_scale=1.0,
                 weight_scale=1.0, out_scale=1.0, weight_len=64 * 32)
    attrs.update(over)
    return attrs


@pytest.mark.parametrize("formats, scale_a, k, a_q", [
    ("int8", 0.1, 4, 203),
    ("int8", 1.0, 7, 255),
    ("int8", 0.001, 0, 31),
    ("int16", 1.0, 15, 65535),
])
def test_fc_multipliers(units, formats, scale_a, k, a_q):
    words = ig.gen_op_cmd("MatMul", fc_request(data_format=formats, weight_format=formats, out_format=formats,
                                               data_scale=scale_a))[1]
    assert (field(words, FC, "k"), field(words, FC, "scale_a_q")) == (k, a_q)


@pytest.mark.parametrize("scale_d, bias_k, b_q", [(0.5, 0, 64), (3.0, 2, 96)])
def test_fc_bias_multipliers(units, scale_d, bias_k, b_q):
    words = ig.gen_op_cmd("MatMul", fc_request(bias_value=[0.0] * 32, bias_scale=scale_d))[1]
    assert field(words, FC, "add_bias") == 1
    assert (field(words, FC, "bias_k"), field(words, FC, "scale_b_q")) == (bias_k, b_q)


def test_fc_frozen_words(units):
    names, words = ig.gen_op_cmd("MatMul", fc_request())
    assert names == ["fc"] and len(words) == 9
    assert words[:5] == [0x140, 0x20000000 + 36, 0x10000000, 0x60000000, 0x10004000]
    assert words[5] == (64 << 16) | 32
    assert words[6] == (2 << 24) | (1 << 16) | (32 << 8) | 32
    assert field(words, FC, "batch") == 4


def test_fc_format_message(units):
    with pytest.raises(AssertionError, match=r"^\[ERROR\] data_format fp16 not supported$"):
        ig.gen_op_cmd("MatMul", fc_request(data_format="fp16"))


def test_fc_run_time_weights_are_copied_into_tile_order(units, config):
    config.OP_INT8_UNIT_CHANNEL = 128
    units(row=32, col16=32, col8=32)
    attrs = fc_request(frozen_weight=False, weight_shape=[33, 20], data_shape=[4, 33])
    names, words = ig.gen_op_cmd("MatMul", attrs)
    assert names == ["fc"] and len(words) == 2 * 17 + 9
    copies = [words[:17], words[17:34]]
    cp = ig.CopyCmd.COPY_CMD_LIST
    assert [field(c, cp, "data_addr") for c in copies] == [0x60000000, 0x60000000 + 32 * 20]
    assert [field(c, cp, "out_addr") for c in copies] == [0x10008000, 0x10008000 + 32 * 20]
    assert [(field(c, cp, "width"), field(c, cp, "channel")) for c in copies] == [(32, 20), (1, 20)]
    assert [field(c, cp, "in_c_stride") for c in copies] == [20, 20]
    fc = words[34:]
    assert fc[1] == 0x20000000 + 4 * 34 + 36 and fc[3] == 0x10008000
    assert [field(fc, FC, f) for f in ("w_row_loop_num", "w_last_row", "w_col_loop_num", "w_last_col")] == [2, 1, 1, 20]


def test_fc_one_tile_needs_no_copy(units):
    names, words = ig.gen_op_cmd("MatMul", fc_request(frozen_weight=False, weight_shape=[32, 32]))
    assert len(words) == 9 and words[3] == 0x60000000
    assert ig.get_tmp_size("MatMul", fc_request(weight_shape=[32, 32])) == 0


@pytest.mark.parametrize("fmt, compress, n", [("int8", False, 6), ("int16", True, 6), ("int8", True, 9),
                                                ("int16", False, 3)])
def test_fc_tmp_size_holds_every_copy(units, fmt, compress, n):
    """The temporary size and the copy decision use one column unit, so the copies fit."""
    units(row=4, col16=4, col8=8, compress=compress)
    attrs = fc_request(frozen_weight=False, weight_shape=[3, n], data_shape=[1, 3], weight_format=fmt)
    words = ig.gen_op_cmd("MatMul", attrs)[1]
    size = 2 if fmt == "int16" else 1
    cp = ig.CopyCmd.COPY_CMD_LIST
    copies = [words[i:i + 17] for i in range(0, len(words) - 9, 17)]
    written = max([field(c, cp, "out_addr") - 0x10008000 + field(c, cp, "width") * field(c, cp, "height")
                   * field(c, cp, "channel") * size for c in copies], default=0)
    assert ig.get_tmp_size("MatMul", attrs) == (3 * n * size if copies else 0)
    assert written <= ig.get_tmp_size("MatMul", attrs)


def test_fc_zero_weight_scale_with_copies(units):
    with pytest.raises(AssertionError, match=r"^\[ERROR\] MatMul weight_scale 0(\.0)? can't scale the weight copies"):
        ig.MatMulCmd().gen_cmd(fc_request(frozen_weight=False, weight_shape=[64, 32], weight_scale=0.0))


def test_fc_run_time_weights_with_bias_are_refused(units):
    with pytest.raises(AssertionError, match=r"^\[ERROR\] MatMul with run-time weights can't add a bias"):
        ig.MatMulCmd().gen_cmd(fc_request(frozen_weight=False, bias_value=[1.0] * 32, bias_scale=1.0))


def test_fc_batch_overflow(units):
    with pytest.raises(AssertionError, match=r"^\[BUG\] batch cmd set overflow! value 0x100, bit \(32, 24\)$"):
        ig.MatMulCmd().gen_cmd(fc_request(data_shape=[256, 64]))


# ---- ds_conv2d ----------------------------------------------------------------

@pytest.mark.parametrize("args, expected", [
    ((16, 40, 3, 1, False), (16, 12, 14, 14, 10, 14, 3)),
    ((16, 40, 3, 1, True), (10, 8, 8, 8, 6, 8, 5)),
    ((32, 100, 3, 1, True), (26, 4, 24, 24, 2, 24, 5)),
    ((32, 100, 3, 2, True), (26, 4, 24, 12, 1, 12, 5)),
    ((32, 100, 5, 3, True), (28, 28, 24, 8, 8, 8, 4)),
    ((16, 16, 3, 1, True), (16, 16, 14, 14, 14, 14, 1)),
    ((16, 10, 3, 1, False), (16, 10, 14, 14, 8, 14, 1)),
    ((16, 17, 3, 1, False), (16, 3, 14, 14, 1, 14, 2)),
    ((16, 16, 3, 4, False), (16, 4, 12, 4, 1, 3, 2)),
    ((16, 20, 4, 2, False), (16, 8, 12, 7, 3, 6, 2)),
    ((32, 100, 2, 2, True), (33, 4, 32, 16, 2, 16, 4)),
])
def test_ds_conv2d_tiling_records(args, expected):
    record = ig.DepthwiseConv2dCmd.get_ds_conv2d_params(*args)
    assert list(record) == ["in_unit", "in_last", "in_stride_unit", "out_unit", "out_last", "out_stride_unit",
                            "loop_num"]
    assert tuple(record.values()) == expected


def ds_request(**over):
    attrs = dict(cmd_addr=128, data_addr=0x10000000, weight_addr=0x60000000, out_addr=0x10002000, bias_value=None,
                 data_shape=[1, 8, 20, 20], weight_shape=[3, 3, 8, 1], out_shape=[1, 8, 20, 20], stride_height=1,
                 stride_width=1, data_format="int8", weight_format="int8", out_format="int8", data_scale=0.01,
                 weight_scale=1.0, out_scale=1.0, padding_top=1, padding_bottom=1, padding_left=1, padding_right=1)
    attrs.update(over)
    return attrs


def test_ds_conv2d_words(units):
    units(row=16, col16=16, col8=16)
    names, words = ig.gen_op_cmd("DepthwiseConv2d", ds_request())
    assert names == ["ds_conv2d"] and len(words) == 14
    assert words[0] == 0x142 and words[1] == 128 + 56
    height = ig.DepthwiseConv2dCmd.get_ds_conv2d_params(16, 22, 3, 1, False)
    width = ig.DepthwiseConv2dCmd.get_ds_conv2d_params(16, 22, 3, 1, True)
    assert field(words, DS, "in_unit_height") == height["in_unit"]
    assert field(words, DS, "in_unit_width") == width["in_unit"]
    assert field(words, DS, "width_loop_num") == width["loop_num"]
    assert (field(words, DS, "in_height"), field(words, DS, "in_width")) == (22, 22)
    assert (field(words, DS, "channel"), field(words, DS, "multi_channel")) == (8, 1)
    assert (field(words, DS, "k"), field(words, DS, "scale_a_q")) == (1, 162)


@pytest.mark.parametrize("bias_value, add_bias", [(None, 0), ([], 1), ([0.5] * 8, 1)])
def test_ds_conv2d_add_bias_counts_an_absorbed_bias(units, bias_value, add_bias):
    """An empty list is a bias already laid out into the shared weight stream: still added."""
    words = ig.gen_op_cmd("DepthwiseConv2d", ds_request(bias_value=bias_value, bias_scale=1.0))[1]
    assert field(words, DS, "add_bias") == add_bias


@pytest.mark.parametrize("formats, scales, expected", [
    ("int8", dict(data_scale=0.01), (1, 162)),
    ("int16", dict(data_scale=0.01), (9, 41942)),
    ("int8", dict(data_scale=1.0), (7, 255)),
    ("int8", dict(data_scale=0.5), (6, 255)),
])
def test_ds_conv2d_multipliers(units, formats, scales, expected):
    words = ig.gen_op_cmd("DepthwiseConv2d", ds_request(data_format=formats, weight_format=formats,
                                                        out_format=formats, **scales))[1]
    assert (field(words, DS, "k"), field(words, DS, "scale_a_q")) == expected


@pytest.mark.parametrize("scale_d, expected", [(5.0, (3, 80)), (0.3, (0, 38)), (128.0, (7, 128))])
def test_ds_conv2d_bias_multipliers(units, scale_d, expected):
    words = ig.gen_op_cmd("DepthwiseConv2d", ds_request(bias_value=[1.0] * 8, bias_scale=scale_d))[1]
    assert field(words, DS, "add_bias") == 1
    assert (field(words, DS, "bias_k"), field(words, DS, "scale_b_q")) == expected


def test_ds_conv2d_multi_channel(units):
    words = ig.gen_op_cmd("DepthwiseConv2d", ds_request(out_shape=[1, 2040, 20, 20]))[1]
    assert field(words, DS, "multi_channel") == 255
    with pytest.raises(AssertionError, match=r"^\[ERROR\] multi_channel 256 not supported$"):
        ig.gen_op_cmd("DepthwiseConv2d", ds_request(out_shape=[1, 2048, 20, 20]))


def test_ds_conv2d_column_runs_as_a_row(units):
    words = ig.gen_op_cmd("DepthwiseConv2d", ds_request(
        data_shape=[1, 4, 20, 1], weight_shape=[3, 1, 4, 1], out_shape=[1, 4, 20, 1], padding_top=1,
        padding_bottom=1, padding_left=0, padding_right=0))[1]
    got = {f: field(words, DS, f) for f in ("filter_height", "filter_width", "out_height", "out_width", "in_height",
                                           "in_width", "padding_top", "padding_bottom", "padding_left",
                                           "padding_right", "height_loop_num")}
    assert got == dict(filter_height=1, filter_width=3, out_height=1, out_width=20, in_height=1, in_width=22,
                       padding_top=0, padding_bottom=0, padding_left=1, padding_right=1, height_loop_num=1)


def test_ds_conv2d_geometry_overflow_reports_before_formats(units):
    with pytest.raises(AssertionError, match=r"^\[BUG\] batch cmd set overflow! value 0x100, bit \(24, 16\)$"):
        ig.DepthwiseConv2dCmd().gen_cmd(ds_request(data_shape=[256, 8, 20, 20], data_format="fp16"))
    with pytest.raises(AssertionError, match=r"^\[BUG\] data_format fp16 not supported$"):
        ig.DepthwiseConv2dCmd().gen_cmd(ds_request(data_format="fp16"))


def test_ds_conv2d_zero_out_scale(units):
    with pytest.raises(AssertionError, match=r"^\[ERROR\] ds_conv2d scales must be positive numbers: .*out_scale 0"):
        ig.DepthwiseConv2dCmd().gen_cmd(ds_request(out_scale=0.0))


def test_mac_traffic(units):
    info = counted("Conv2D", conv_request())
    assert info["read"]["DATA"] == 8 * 8 * 16 and info["read"]["WEIGHT"] == 3 * 3 * 16 * 32
    assert info["write"]["DATA"] == 8 * 8 * 32
