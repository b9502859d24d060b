"""Weight streams of the MAC-array kinds: tile order, bias placement and hardware codes."""

import numpy as np
import pytest

import npu_compiler.d180.instr_gen as ig
from npu_compiler.d180.numeric_support import convert_from_float32, float32_to_float16


@pytest.fixture
def units(monkeypatch, config):
    def set_units(row, col16, col8, compress=False):
        monkeypatch.setattr(ig, "ROW_UNIT", row)
        monkeypatch.setattr(ig, "COL_UNIT_16BIT", col16)
        monkeypatch.setattr(ig, "COL_UNIT_8BIT", col8)
        config.DATA_COMPRESS_ENABLE = compress
    return set_units


def layout_request(shape, value, bias=None, **over):
    attrs = dict(weight_shape=shape, weight_value=value, bias_value=bias, weight_format="int16",
                 bias_format="int16", weight_scale=None, bias_scale=None)
    attrs.update(over)
    return attrs


def test_conv_worked_order(units):
    units(row=4, col16=2, col8=2)
    # W[r][c] = 10 r + c for 5 input channels (rows) and 3 outputs (columns); bias b0..b2 = 100..102.
    w = [[10 * r + c for c in range(3)] for r in range(5)]
    values, codes, third = ig.update_weights("Conv2D", layout_request([1, 1, 5, 3], [[w]], [100.0, 101.0, 102.0]))
    assert values == [0, 1, 10, 11, 20, 21, 30, 31, 100, 101, 2, 12, 22, 32, 102, 40, 41, 42]
    assert codes == float32_to_float16(values) and third is None


def test_conv_bias_only_after_first_position_and_row_block(units):
    units(row=2, col16=2, col8=2)
    value = np.arange(2 * 2 * 3 * 3, dtype=np.float32).reshape(2, 2, 3, 3)
    values, _, _ = ig.update_weights("Conv2D", layout_request([2, 2, 3, 3], value, [-1.0, -2.0, -3.0]))
    assert len(values) == 36 + 3
    assert [i for i, v in enumerate(values) if v < 0] == [4, 5, 8]       # after the two first-block tiles
    assert values[:4] == [0.0, 1.0, 3.0, 4.0] and values[6:8] == [2.0, 5.0]


def test_conv_layout_takes_the_commands_column_unit(units):
    """int8 throughout with the switch off: the command uses the 8-bit unit, and so does the stream."""
    units(row=4, col16=2, col8=4, compress=False)
    attrs = layout_request([1, 1, 2, 4], [[[[0.0, 1.0, 2.0, 3.0], [4.0, 5.0, 6.0, 7.0]]]], [-1.0, -2.0, -3.0, -4.0],
                           weight_format="int8", data_format="int8", out_format="int8")
    values = ig.update_weights("Conv2D", attrs)[0]
    # One column block of 4: the whole matrix, then the whole bias (the switch rule would cut it in two).
    assert values == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, -1.0, -2.0, -3.0, -4.0]
    cmd = dict(cmd_addr=0, data_addr=0, weight_addr=0, out_addr=0, bias_value=attrs["bias_value"], bias_scale=1.0,
               data_shape=[1, 4, 4, 2], weight_shape=[1, 1, 2, 4], out_shape=[1, 4, 4, 4], dilation_height=1,
               dilation_width=1, stride_height=1, stride_width=1, padding_top=0, padding_bottom=0, padding_left=0,
               padding_right=0, data_format="int8", weight_format="int8", out_format="int8", data_scale=0.5,
               weight_scale=0.5, out_scale=1.0)
    words = ig.gen_op_cmd("Conv2D", cmd)[1]
    assert (words[6] >> 16) & 0xFF == 1 and words[6] & 0xFF == 4   # one column tile of 4


def test_conv_layout_without_formats_uses_the_16bit_unit(units):
    units(row=4, col16=2, col8=4)
    attrs = layout_request([1, 1, 1, 4], [1.0, 2.0, 3.0, 4.0], [9.0, 8.0, 7.0, 6.0], weight_format="HWIO")
    assert ig.update_weights("Conv2D", attrs)[0] == [1.0, 2.0, 9.0, 8.0, 3.0, 4.0, 7.0, 6.0]


def test_deconv_worked_order(units):
    units(row=4, col16=2, col8=2)
    # F[h][x][o][c] = 100 x + 10 o + c for a kernel 1 x 2, 3 outputs, 2 inputs.
    f = np.array([[[[100 * x + 10 * o + c for c in range(2)] for o in range(3)] for x in range(2)]], dtype=float)
    values = ig.update_weights("DeConv", layout_request([1, 2, 3, 2], f, [-1.0, -2.0, -3.0]))[0]
    assert values == [100, 110, 101, 111, -1.0, -2.0, 120, 121, -3.0, 0, 10, 1, 11, 20, 21]


def test_deconv_positions_reverse(units):
    units(row=4, col16=2, col8=2)
    values = ig.update_weights("DeConv", layout_request([2, 2, 1, 1], [[[[1.0]], [[2.0]]], [[[3.0]], [[4.0]]]]))[0]
    assert values == [4.0, 3.0, 2.0, 1.0]


def test_matmul_worked_order(units):
    units(row=2, col16=3, col8=3)
    w = [[10 * r + c for c in range(4)] for r in range(3)]
    attrs = layout_request([3, 4], w, [100.0, 101.0, 102.0, 103.0], data_format="int16", out_format="int16")
    values = ig.update_weights("MatMul", attrs)[0]
    assert values == [0, 1, 2, 10, 11, 12, 100.0, 101.0, 102.0, 3, 13, 103.0, 20, 21, 22, 23]


def test_matmul_formats_are_completed_at_the_entry(units):
    units(row=2, col16=3, col8=3)
    # the command's data and output formats, missing, are the "int16" a request without them gets
    assert ig.update_weights("MatMul", layout_request([2, 4], np.arange(8.0), [1.0] * 4)) == \
        ig.update_weights("MatMul", layout_request([2, 4], np.arange(8.0), [1.0] * 4, data_format="int16",
                                                   out_format="int16"))
    with pytest.raises(KeyError, match="weight_shape"):
        ig.update_weights("MatMul", {"weight_value": [1.0]})


def test_depthwise_order(units):
    units(row=4, col16=2, col8=2)
    # value[h][w][c][m] = 1000 h + 100 w + 10 c + m
    h, w, c, m = 3, 3, 2, 2
    value = np.fromfunction(lambda a, b, d, e: 1000 * a + 100 * b + 10 * d + e, (h, w, c, m))
    bias = [-1.0, -2.0, -3.0, -4.0]
    values = ig.update_weights("DepthwiseConv2d", layout_request([h, w, c, m], value, bias))[0]
    rows = [values[i * 10:(i + 1) * 10] for i in range(4)]
    for r, (cc, mm) in enumerate([(0, 0), (0, 1), (1, 0), (1, 1)]):
        assert rows[r] == [1000 * a + 100 * b + 10 * cc + mm for a in range(h) for b in range(w)] + [bias[r]]


def test_depthwise_bias_takes_the_weight_format(units):
    attrs = layout_request([1, 1, 2, 1], [0.5, -0.5], [1.0, 2.0], weight_format="int8", bias_format="int16",
                           weight_scale=0.0, bias_scale=0.01)
    values, codes, _ = ig.update_weights("DepthwiseConv2d", attrs)
    assert values == [0.5, 1.0, -0.5, 2.0]
    assert codes == [0, 100, 0, 127]        # int8: 2.0 / 0.01 clamps to 127


def test_depthwise_bias_length_must_match(units):
    with pytest.raises(ValueError, match="cannot reshape"):
        ig.update_weights("DepthwiseConv2d", layout_request([1, 1, 2, 1], [0.5, -0.5], [1.0]))


@pytest.mark.parametrize("op", ["Conv2D", "DeConv", "MatMul", "DepthwiseConv2d"])
def test_code_rules(units, op):
    units(row=4, col16=4, col8=4)
    shape = [2, 1] if op == "MatMul" else [1, 1, 2, 1]
    extra = dict(data_format="int8", out_format="int8") if op == "MatMul" else {}
    trunc = ig.update_weights(op, layout_request(shape, [2.7, -2.7], weight_scale=0, **extra))[1]
    assert trunc == [2, -2]
    half = ig.update_weights(op, layout_request(shape, [2.7, -2.7], weight_format="HWIO", **extra))[1]
    assert half == float32_to_float16([2.7, -2.7])
    fp16 = ig.update_weights(op, layout_request(shape, [2.7, -2.7], weight_format="fp16", weight_scale=0.5,
                                                **extra))[1]
    assert fp16 == float32_to_float16([2.7, -2.7])
    q = ig.update_weights(op, layout_request(shape, [2.7, -2.7], weight_format="int8", weight_scale=0.5, **extra))[1]
    assert q == convert_from_float32([2.7, -2.7], 0.5, "int8")


def test_mixed_weight_and_bias_codes(units):
    units(row=4, col16=4, col8=4)
    values, codes, _ = ig.update_weights("Conv2D", layout_request([1, 1, 1, 2], [0.5, 1.0], [3.0, 4.0],
                                                                  weight_format="int8", weight_scale=0.5))
    assert values == [0.5, 1.0, 3.0, 4.0]
    assert codes == [1, 2] + float32_to_float16([3.0, 4.0])


@pytest.mark.parametrize("op, shape", [("Conv2D", [1, 1, 0, 3]), ("Conv2D", [1, 1, 3, 0]), ("DeConv", [1, 1, 0, 2])])
def test_empty_channels_give_empty_streams(units, op, shape):
    units(row=4, col16=4, col8=4)
    assert ig.update_weights(op, layout_request(shape, [], [1.0, 2.0])) == [[], [], None]


def test_weight_value_unchanged_and_count_checked(units):
    units(row=4, col16=4, col8=4)
    value = np.arange(6, dtype=np.float64).reshape(1, 1, 2, 3)
    before = value.copy()
    first = ig.update_weights("DeConv", layout_request([1, 1, 3, 2], value))
    assert np.array_equal(value, before) and ig.update_weights("DeConv", layout_request([1, 1, 3, 2], value)) == first
    with pytest.raises(ValueError, match="cannot reshape array of size 6"):
        ig.update_weights("Conv2D", layout_request([1, 1, 2, 2], value))


def test_short_bias_is_cut_off(units):
    units(row=4, col16=2, col8=2)
    values = ig.update_weights("Conv2D", layout_request([1, 1, 1, 4], [1.0, 2.0, 3.0, 4.0], [9.0]))[0]
    assert values == [1.0, 2.0, 9.0, 3.0, 4.0]


# layout_weights: the same layout as update_weights, as arrays, for the compile path.
BUFFER_CASES = [
    ("MatMul", [13, 21], 21), ("MatMul", [8, 16], 0), ("Conv2D", [2, 1, 5, 11], 11), ("Conv2D", [3, 3, 9, 17], 0),
    ("DeConv", [2, 2, 7, 9], 7), ("DepthwiseConv2d", [3, 3, 5, 2], 10), ("DepthwiseConv2d", [2, 2, 3, 1], 0),
]
CODE_CASES = [  # weight_scale, weight_format, bias_scale, bias_format, codes dtype (with a bias, without)
    (None, "int16", None, "int16", (np.uint16, np.uint16)),
    (0.5, "int8", 0.25, "int8", (np.int16, np.int16)),
    (0.01, "int16", 0.01, "int16", (np.int16, np.int16)),
    (0.5, "fp16", 2.0, "fp16", (np.uint16, np.uint16)),
    (None, "int8", 0.5, "int8", (np.int64, np.uint16)),   # fp16 weights with a quantised bias: one wide type
    (0, "int16", 0, "int16", (np.int64, np.int64)),       # integer codes already
]


@pytest.mark.parametrize("op, shape, bias_len", BUFFER_CASES)
@pytest.mark.parametrize("weight_scale, weight_format, bias_scale, bias_format, code_type", CODE_CASES)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_layout_weights_arrays_match_update_weights(units, op, shape, bias_len, weight_scale, weight_format,
                                                    bias_scale, bias_format, code_type, dtype):
    units(row=4, col16=8, col8=8)
    rng = np.random.default_rng(len(shape) + bias_len)
    value = (rng.standard_normal(shape) * (4 if weight_scale == 0 else 1e3)).astype(dtype)
    if weight_scale != 0:
        value.flat[::7] = [np.inf, -np.inf, np.nan, 1e-7, -0.0, 65520.0][: len(value.flat[::7])]
    bias = list(rng.standard_normal(bias_len) * 10) if bias_len else None
    attrs = layout_request(shape, value, bias, weight_scale=weight_scale, weight_format=weight_format,
                           bias_scale=bias_scale, bias_format=bias_format, data_format="int16", out_format="int16")
    values, codes = ig.layout_weights(op, attrs)
    stream, stream_codes, _ = ig.update_weights(op, attrs)
    assert values.dtype == dtype and codes.dtype == code_type[0 if bias_len else 1]
    np.testing.assert_array_equal(values, np.array(stream, dtype=dtype))
    assert codes.tolist() == stream_codes


def test_layout_weights_refuses_what_update_weights_refuses(units):
    units(row=4, col16=4, col8=4)
    with pytest.raises(ValueError, match="cannot reshape array of size 6"):
        ig.layout_weights("Conv2D", layout_request([1, 1, 2, 2], np.zeros(6, dtype=np.float32)))
    with pytest.raises(AssertionError, match=r"^\[BUG\] layout_weights can't find op: Transpose$"):
        ig.layout_weights("Transpose", {})
    with pytest.raises(AssertionError, match=r"^\[BUG\] convert_from_float32 data_format int4 not supported$"):
        ig.layout_weights("MatMul", layout_request([2, 2], np.zeros(4), weight_scale=0.5, weight_format="int4",
                                                   data_format="int16", out_format="int16"))
