import math

import numpy as np
import pytest

from .conftest import conv_op, op


def reference_lists(x, w, bias, pads, strides, dilations, row_unit, col_unit):
    """Every value list of the block accumulation, computed directly with numpy: per output
    position, for each batch row and column block, the minima and maxima of block 0, then of
    each later block product and the running sum after it (taps row-major, row blocks within)."""
    batch, h, wd, c = x.shape
    kh, kw, _, oc = w.shape
    xp = np.pad(x, ((0, 0), (pads[0], pads[1]), (pads[2], pads[3]), (0, 0)))
    oh = (h + pads[0] + pads[1] - ((kh - 1) * dilations[0] + 1)) // strides[0] + 1
    ow = (wd + pads[2] + pads[3] - ((kw - 1) * dilations[1] + 1)) // strides[1] + 1
    blocks = []
    for i in range(kh):
        for j in range(kw):
            r, s = i * dilations[0], j * dilations[1]
            tap = xp[:, r:r + (oh - 1) * strides[0] + 1:strides[0], s:s + (ow - 1) * strides[1] + 1:strides[1], :]
            for r0 in range(0, c, row_unit):
                blocks.append(tap[..., r0:r0 + row_unit] @ w[i, j, r0:r0 + row_unit, :])
    if bias is not None:
        blocks[0] = blocks[0] + bias
    sums = np.cumsum(blocks, axis=0)
    lists = [blocks[0]]
    for k in range(1, len(blocks)):
        lists += [blocks[k], sums[k]]
    lists = np.stack(lists)                                    # [L, B, OH, OW, OC]
    col_blocks = [(c0, min(oc, c0 + col_unit)) for c0 in range(0, oc, col_unit)]
    mins = np.stack([lists[..., a:b].min(-1) for a, b in col_blocks], -1)   # [L, B, OH, OW, CB]
    maxs = np.stack([lists[..., a:b].max(-1) for a, b in col_blocks], -1)
    order = (2, 3, 1, 4, 0)                                    # position, batch, column block, list
    return (mins.transpose(order).reshape(oh * ow, -1), maxs.transpose(order).reshape(oh * ow, -1), sums[-1])


def test_fc_worked_example(sc, units):
    units(2, 2)
    mm = op("mm", 1, "MatMulBiasAdd", [op("x"), op("w", shape=[3, 2]), op("b", value=np.array([10.0, 20.0]))])
    args = (np.array([[1.0, 2.0, 3.0]]), np.array([[1.0, 0.0], [1.0, 1.0], [1.0, -1.0]]))
    assert sc._get_blockwise_fc_output_minmax(mm, *args, 2, 2, True) == ([13.0, -3.0, 16.0], [22.0, 3.0, 19.0])
    assert sc._get_blockwise_output_minmax([mm], [args[0]], [args[1]]) == ([[13.0, -3.0, 16.0]], [[22.0, 3.0, 19.0]])
    # a MatMul adds no bias, even with a third input
    mm._type = "MatMul"
    assert sc._get_blockwise_output_minmax([mm], [args[0]], [args[1]]) == ([[2.0, -3.0, -1.0]], [[3.0, 3.0, 6.0]])
    # unequal lists: only as many operators as the shortest list
    assert sc._get_blockwise_output_minmax([mm, mm], [args[0]], [args[1], args[1]]) == ([[2.0, -3.0, -1.0]], [[3.0, 3.0, 6.0]])
    assert sc._get_blockwise_output_minmax([], [], []) == ([], [])


def test_conv_accumulates_across_taps(sc):
    conv = conv_op("conv", "Conv2DBiasAdd", inputs=[op("x"), op("w"), op("b", value=np.array([10.0]))])
    x = np.array([5.0, 7.0]).reshape(1, 1, 2, 1)
    w = np.array([2.0, 3.0]).reshape(1, 2, 1, 1)
    # tap (0, 0) with the bias: 20; tap (0, 1) alone: 21; the accumulator after it: 41, the output
    assert sc._get_blockwise_conv2d_output_minmax(conv, x, w, 2, 2, True) == ([[20.0, 21.0, 41.0]], [[20.0, 21.0, 41.0]])


@pytest.mark.parametrize("compress, cols", [(False, 16), (True, 8)])
def test_column_unit_follows_the_data_format(sc, units, config, compress, cols):
    units(4, 16, 8)
    config.DATA_COMPRESS_ENABLE = compress
    rng = np.random.default_rng(3)
    x, w = rng.standard_normal((2, 10)), rng.standard_normal((10, 32))
    mins, maxs = sc._get_blockwise_output_minmax([op("mm", 1, "MatMul")], [x], [w])
    assert len(mins[0]) == len(maxs[0]) == 2 * (32 // cols) * (2 * 3 - 1)
    ref_min, ref_max, out = reference_lists(x.reshape(2, 1, 1, 10), w.reshape(1, 1, 10, 32), None, (0,) * 4, (1, 1),
                                            (1, 1), 4, cols)
    np.testing.assert_allclose(mins[0], ref_min.ravel(), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(maxs[0], ref_max.ravel(), rtol=1e-12, atol=1e-12)
    assert max(maxs[0]) >= (x @ w).max() and min(mins[0]) <= (x @ w).min()


CONV_CASES = [
    # batch, height, width, channels, kernel, out channels, strides, dilations, padding, row unit, col unit
    (1, 6, 7, 5, (3, 3), 4, (1, 1), (1, 1), b"SAME", 2, 3),
    (2, 9, 8, 3, (3, 2), 6, (2, 2), (1, 1), b"SAME", 4, 4),
    (1, 8, 8, 7, (3, 3), 5, (1, 1), (2, 2), b"VALID", 3, 2),
    (1, 5, 9, 4, (1, 1), 9, (1, 1), (1, 1), b"VALID", 64, 4),
    (1, 7, 7, 6, (2, 3), 3, (2, 1), (1, 1), b"SAME", 5, 64),
    # output channels beyond the 16 summed at a time, and a remainder
    (1, 6, 6, 20, (3, 3), 37, (1, 1), (1, 1), b"SAME", 8, 16),
]


@pytest.mark.parametrize("batch, h, w, c, k, oc, strides, dilations, padding, ru, cu", CONV_CASES)
@pytest.mark.parametrize("bias", [False, True])
def test_conv_lists_hold_every_partial_sum(sc, tf, batch, h, w, c, k, oc, strides, dilations, padding, ru, cu, bias):
    rng = np.random.default_rng(h * 100 + c)
    x = rng.standard_normal((batch, h, w, c))
    wt = rng.standard_normal(k + (c, oc))
    b = rng.standard_normal(oc) if bias else None
    out_shape, pads = sc.gen_conv2d_info([batch, h, w, c], list(wt.shape), [1, *strides, 1], padding,
                                         [1, *dilations, 1], "Conv2D")
    inputs = [op("x"), op("w")] + ([op("b", value=b)] if bias else [])
    conv = conv_op("conv", "Conv2DBiasAdd" if bias else "Conv2D", pads, strides, dilations, inputs)
    mins, maxs = sc._get_blockwise_conv2d_output_minmax(conv, x, wt, ru, cu, bias)
    ref_min, ref_max, last = reference_lists(x, wt, b, pads, strides, dilations, ru, cu)
    assert len(mins) == out_shape[1] * out_shape[2]
    np.testing.assert_allclose(np.array(mins), ref_min, rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(np.array(maxs), ref_max, rtol=1e-10, atol=1e-10)
    # the accumulator ends on the convolution's output
    with tf.Session(graph=tf.Graph()) as s:
        y = s.run(tf.nn.conv2d(x, wt, [1, *strides, 1], padding.decode(), dilations=[1, *dilations, 1]))
    if bias:
        y = y + b
    np.testing.assert_allclose(last, y, rtol=1e-10, atol=1e-10)
    assert np.min(mins) <= y.min() + 1e-9 and np.max(maxs) >= y.max() - 1e-9


@pytest.mark.parametrize("h, c, oc, ru, cu", [(7, 64, 64, 64, 64), (6, 70, 37, 16, 8), (5, 9, 18, 4, 5)])
def test_float32_operands_accumulate_as_numpy_does(sc, h, c, oc, ru, cu):
    """Float32 data (a calibration's activations, zeros among them: a ReLU's) and weights,
    each block product summed in float32."""
    rng = np.random.default_rng(c)
    x = rng.standard_normal((1, h, h, c)).astype(np.float32)
    x[x < -0.5] = 0
    wt = (rng.standard_normal((3, 3, c, oc)) * 0.1).astype(np.float32)
    b = rng.standard_normal(oc)
    _, pads = sc.gen_conv2d_info([1, h, h, c], list(wt.shape), [1, 1, 1, 1], b"SAME", [1, 1, 1, 1], "Conv2D")
    conv = conv_op("conv", "Conv2DBiasAdd", pads, (1, 1), (1, 1), [op("x"), op("w"), op("b", value=b)])
    mins, maxs = sc._get_blockwise_conv2d_output_minmax(conv, x, wt, ru, cu, True)
    ref_min, ref_max, _ = reference_lists(x, wt, b, pads, (1, 1), (1, 1), ru, cu)
    np.testing.assert_allclose(np.array(mins), ref_min, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(np.array(maxs), ref_max, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("batch, h, w, c, k, oc, strides, dilations, padding, ru, cu", CONV_CASES[:3])
def test_conv_block_products_per_tap_sum_to_tensorflows_output(sc, tf, batch, h, w, c, k, oc, strides, dilations,
                                                              padding, ru, cu):
    """Per tap and output position, the row blocks of each column block add up to that tap's
    product (the bias in tap (0, 0)); the taps add up to TensorFlow's convolution."""
    rng = np.random.default_rng(h * 7 + c)
    x = rng.standard_normal((batch, h, w, c))
    wt = rng.standard_normal(k + (c, oc))
    b = rng.standard_normal(oc)
    out_shape, pads = sc.gen_conv2d_info([batch, h, w, c], list(wt.shape), [1, *strides, 1], padding,
                                         [1, *dilations, 1], "Conv2D")
    all_out = sc._get_blockwise_conv2d_output(x, wt, b, out_shape, pads, [1, *strides, 1], [1, *dilations, 1], ru, cu)
    assert (len(all_out), len(all_out[0]), len(all_out[0][0]), len(all_out[0][0][0])) == \
        (k[0], k[1], out_shape[1], out_shape[2])
    rows, cols = math.ceil(c / ru), math.ceil(oc / cu)
    total = np.zeros(out_shape)
    for i in range(k[0]):
        for j in range(k[1]):
            for oh in range(out_shape[1]):
                for ow in range(out_shape[2]):
                    blocks = all_out[i][j][oh][ow]
                    assert len(blocks) == batch and all(len(r) == rows and all(len(cb) == cols for cb in r)
                                                        for r in blocks)
                    for bt in range(batch):
                        total[bt, oh, ow] += np.concatenate([np.sum([blocks[bt][r][cb] for r in range(rows)], 0)
                                                             for cb in range(cols)])
    with tf.Session(graph=tf.Graph()) as s:
        y = s.run(tf.nn.conv2d(x, wt, [1, *strides, 1], padding.decode(), dilations=[1, *dilations, 1])) + b
    np.testing.assert_allclose(total, y, rtol=1e-10, atol=1e-10)


DEPTHWISE_CASES = [
    # height, width, channels, multiplier, kernel, stride, dilation, padding, row unit, col unit
    (10, 10, 2, 1, 3, 1, 1, b"VALID", 6, 12),
    (12, 30, 3, 2, 3, 1, 1, b"SAME", 5, 12),      # SAME: padded once
    (13, 20, 2, 1, 3, 1, 2, b"SAME", 8, 16),      # dilated filter extent 5
    (11, 25, 4, 1, 5, 2, 1, b"SAME", 9, 20),
    (9, 9, 2, 3, 3, 1, 3, b"VALID", 64, 64),      # one unit
]


@pytest.mark.parametrize("h, w, c, m, k, stride, dilation, padding, ru, cu", DEPTHWISE_CASES)
def test_depthwise_units_cover_the_output_once(sc, tf, h, w, c, m, k, stride, dilation, padding, ru, cu):
    rng = np.random.default_rng(h * 10 + w)
    x = rng.standard_normal((2, h, w, c)).astype(np.float32)
    wt = rng.standard_normal((k, k, c, m)).astype(np.float32)
    b = rng.standard_normal(c * m)
    out_shape, pads = sc.gen_conv2d_info(list(x.shape), list(wt.shape), [1, stride, stride, 1], padding,
                                         [1, dilation, dilation, 1], "DepthwiseConv2dNative")
    dw = conv_op("dw", "DepthwiseConv2dBiasAdd", pads, (stride, stride), (dilation, dilation),
                 [op("x"), op("w"), op("b", value=b)])
    mins, maxs = sc._get_blockwise_depthwise_output_minmax(dw, x, wt, ru, cu, True)
    with tf.Session(graph=tf.Graph()) as s:
        y = s.run(tf.nn.depthwise_conv2d(x, wt, [1, stride, stride, 1], padding.decode(),
                                         dilations=[dilation, dilation])) + b
    assert list(y.shape) == out_shape
    # the units, in order, hold the outputs of their windows of the whole output
    span = (k - 1) * dilation + 1
    th = sc.get_ds_conv2d_params(ru, h + pads[0] + pads[1], span, stride, False)
    tw = sc.get_ds_conv2d_params(cu, w + pads[2] + pads[3], span, stride, True)
    expected, covered = [], np.zeros(y.shape[1:3], bool)
    for hu in range(th["loop_num"]):
        rows = th["in_last"] if hu == th["loop_num"] - 1 else th["in_unit"]
        rows = min(rows, h + pads[0] + pads[1] - hu * th["in_stride_unit"])
        r0, nr = hu * th["out_stride_unit"], (rows - span) // stride + 1
        for wu in range(tw["loop_num"]):
            cols = tw["in_last"] if wu == tw["loop_num"] - 1 else tw["in_unit"]
            cols = min(cols, w + pads[2] + pads[3] - wu * tw["in_stride_unit"])
            c0, nc = wu * tw["out_stride_unit"], (cols - span) // stride + 1
            if nr > 0 and nc > 0:
                unit = y[:, r0:r0 + nr, c0:c0 + nc, :]
                expected.append((unit.min(), unit.max()))
                covered[r0:r0 + nr, c0:c0 + nc] = True
    assert covered.all()
    assert len(mins) == len(expected) == th["loop_num"] * tw["loop_num"]
    np.testing.assert_allclose(mins, [e[0] for e in expected], rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(maxs, [e[1] for e in expected], rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("h, w, c, m, k, stride, dilation, padding, ru, cu", DEPTHWISE_CASES)
def test_depthwise_unit_outputs_are_tensorflows(sc, tf, h, w, c, m, k, stride, dilation, padding, ru, cu):
    """Each unit's output is TensorFlow's VALID depthwise convolution (plus bias) of the
    unit cut from the padded input."""
    rng = np.random.default_rng(h * 3 + w)
    x = rng.standard_normal((2, h, w, c)).astype(np.float32)
    wt = rng.standard_normal((k, k, c, m)).astype(np.float32)
    b = rng.standard_normal(c * m)
    _, pads = sc.gen_conv2d_info(list(x.shape), list(wt.shape), [1, stride, stride, 1], padding,
                                 [1, dilation, dilation, 1], "DepthwiseConv2dNative")
    span = (k - 1) * dilation + 1
    th = sc.get_ds_conv2d_params(ru, h + pads[0] + pads[1], span, stride, False)
    tw = sc.get_ds_conv2d_params(cu, w + pads[2] + pads[3], span, stride, True)
    units = sc._get_blockwise_depthwise_output(x, wt, b, th, tw, pads, padding, [1, stride, stride, 1],
                                               [1, dilation, dilation, 1])
    assert len(units) == th["loop_num"] and all(len(row) == tw["loop_num"] for row in units)
    padded = np.pad(x, ((0, 0), (pads[0], pads[1]), (pads[2], pads[3]), (0, 0)))
    with tf.Session(graph=tf.Graph()) as s:
        for hu, row in enumerate(units):
            rows = th["in_last"] if hu == th["loop_num"] - 1 else th["in_unit"]
            for wu, got in enumerate(row):
                cols = tw["in_last"] if wu == tw["loop_num"] - 1 else tw["in_unit"]
                r0, c0 = hu * th["in_stride_unit"], wu * tw["in_stride_unit"]
                unit = padded[:, r0:r0 + rows, c0:c0 + cols, :]
                if min(unit.shape[1], unit.shape[2]) < span:
                    assert got.size == 0
                    continue
                y = s.run(tf.nn.depthwise_conv2d(unit, wt, [1, stride, stride, 1], "VALID",
                                                 dilations=[dilation, dilation])) + b
                np.testing.assert_allclose(got, y, rtol=1e-5, atol=1e-5)


def test_depthwise_worked_tiling(sc):
    # VALID, stride 1, 3x3, padded height 10, row unit 6: rows 0-5 and 4-9, 4 output rows each
    x = np.arange(10 * 3, dtype=np.float64).reshape(1, 10, 3, 1)
    dw = conv_op("dw", "DepthwiseConv2dNative")
    mins, maxs = sc._get_blockwise_depthwise_output_minmax(dw, x, np.ones((3, 3, 1, 1)), 6, 64, False)
    full = [sum(x[0, r + i, j, 0] for i in range(3) for j in range(3)) for r in range(8)]
    assert (mins, maxs) == ([full[0], full[4]], [full[3], full[7]])


@pytest.mark.parametrize("call, message", [
    (lambda sc: sc._get_blockwise_fc_output_minmax(op("mm"), np.ones((1, 4)), np.ones((3, 2)), 2, 2, False),
     "The number of columns in input must be equal to the number of rows in weights for MatMul"),
    (lambda sc: sc._get_blockwise_conv2d_output_minmax(conv_op("c", "Conv2D"), np.ones((1, 4, 4, 3)),
                                                       np.ones((3, 3, 2, 1)), 2, 2, False),
     r"\[ERROR\] c: its filter \[3, 3, 2, 1\] does not take the 3 channels"),
    (lambda sc: sc._get_blockwise_fc_output_minmax(op("mm"), np.ones(4), np.ones((4, 2)), 2, 2, False),
     r"\[ERROR\] mm: its data input must have 2 dimensions"),
    (lambda sc: sc._get_blockwise_conv2d_output_minmax(
        conv_op("c", "Conv2DBiasAdd", inputs=[op("x"), op("w"), op("b", value=np.ones(3))]),
        np.ones((1, 4, 4, 1)), np.ones((3, 3, 1, 2)), 2, 2, True),
     r"\[ERROR\] c: its bias holds 3 values for 2 output channels"),
    (lambda sc: sc._get_blockwise_output_minmax([op("r", 1, "Relu")], [np.ones(1)], [np.ones(1)]),
     r"\[BUG\] r \(Relu\) has no block-wise simulation"),
])
def test_operands_that_do_not_fit_are_refused(sc, call, message):
    with pytest.raises((AssertionError, ValueError), match=message):
        call(sc)


@pytest.mark.parametrize("data, weight, strides, padding, dilations, type, out, pads", [
    ([1, 5, 5, 8], [3, 3, 8, 2], [1, 2, 2, 1], b"SAME", [1, 1, 1, 1], "DepthwiseConv2dNative", [1, 3, 3, 16], [1, 1, 1, 1]),
    ([1, 4, 4, 8], [3, 3, 8, 32], [1, 2, 2, 1], b"SAME", [1, 1, 1, 1], "Conv2D", [1, 2, 2, 32], [0, 1, 0, 1]),
    ([1, 6, 6, 1], [1, 1, 1, 1], [1, 3, 3, 1], b"SAME", [1, 1, 1, 1], "Conv2D", [1, 2, 2, 1], [0, 0, 0, 0]),
    ([1, 7, 7, 1], [3, 3, 1, 1], [1, 1, 1, 1], b"VALID", [1, 2, 2, 1], "Conv2D", [1, 3, 3, 1], [0, 0, 0, 0]),
    ([1, 5, 5, 1], [3, 3, 1, 1], [1, 2, 2, 1], b"VALID", [1, 1, 1, 1], "Conv2D", [1, 2, 2, 1], [0, 0, 0, 0]),
])
def test_conv2d_info(sc, data, weight, strides, padding, dilations, type, out, pads):
    assert sc.gen_conv2d_info(data, weight, strides, padding, dilations, type) == (out, pads)


def test_conv2d_info_refusals(sc):
    with pytest.raises(AssertionError, match=r'\[BUG\] Unsupported conv2d type "Conv3D"'):
        sc.gen_conv2d_info([1, 5, 5, 1], [3, 3, 1, 1], [1, 1, 1, 1], b"SAME", [1, 1, 1, 1], "Conv3D")
    with pytest.raises(ValueError, match="unknown padding mode 'SAME'"):
        sc.gen_conv2d_info([1, 5, 5, 1], [3, 3, 1, 1], [1, 1, 1, 1], "SAME", [1, 1, 1, 1], "Conv2D")


@pytest.mark.parametrize("args, record", [
    ((6, 10, 3, 1, False), [6, 6, 4, 4, 4, 4, 2]),
    ((16, 31, 3, 1, False), [16, 3, 14, 14, 1, 14, 3]),
    ((32, 100, 3, 1, True), [26, 4, 24, 24, 2, 24, 5]),
    ((32, 100, 3, 2, True), [26, 4, 24, 12, 1, 12, 5]),
    ((16, 58, 5, 2, False), [16, 10, 12, 6, 3, 6, 5]),
    ((32, 20, 3, 1, True), [32, 20, 30, 30, 18, 30, 1]),
    ((12, 20, 3, 1, True), [10, 4, 8, 8, 2, 8, 3]),
    ((8, 13, 7, 1, False), [8, 3, 2, 2, -3, 2, 6]),
    ((20, 100, 3, 3, True), [17, 10, 15, 5, 3, 5, 7]),
])
def test_depthwise_tiling_records(sc, args, record):
    t = sc.get_ds_conv2d_params(*args)
    assert list(t) == ["in_unit", "in_last", "in_stride_unit", "out_unit", "out_last", "out_stride_unit", "loop_num"]
    assert list(t.values()) == record


def test_matrix_multiply_blocks_worked_example(sc):
    block_out = sc._get_blockwise_matrix_multiply_output(np.array([[1.0, 2.0, 3.0]]),
                                                         np.array([[1.0, 0.0], [1.0, 1.0], [1.0, -1.0]]),
                                                         [10.0, 20.0], 2, 2, 2, 1)
    assert block_out == [[[[13.0, 22.0]], [[3.0, -3.0]]]]
    assert sc._get_blockwise_matrix_multiply_minmax(block_out, 2, 1, 1) == ([13.0, -3.0, 16.0], [22.0, 3.0, 19.0])


def test_matrix_multiply_blocks_clip_at_the_edges(sc):
    rng = np.random.default_rng(5)
    x, w = rng.standard_normal((3, 7)), rng.standard_normal((7, 5))
    block_out = sc._get_blockwise_matrix_multiply_output(x, w, None, 3, 2, 3, 3)
    assert [[len(cb) for cb in block_out[0][r]] for r in range(3)] == [[2, 2, 1]] * 3
    for b in range(3):
        for c, (c0, c1) in enumerate([(0, 2), (2, 4), (4, 5)]):
            np.testing.assert_allclose(sum(np.array(block_out[b][r][c]) for r in range(3)), (x @ w)[b, c0:c1])
    # only the first `batch` rows are visited: 2 rows x 3 column blocks x 5 lists
    mins, maxs = sc._get_blockwise_matrix_multiply_minmax(block_out, 3, 3, 2)
    assert len(mins) == len(maxs) == 2 * 3 * 5
    ref_min, ref_max, _ = reference_lists(x.reshape(3, 1, 1, 7), w.reshape(1, 1, 7, 5), None, (0,) * 4, (1, 1),
                                          (1, 1), 3, 2)
    np.testing.assert_allclose(mins, ref_min.ravel()[:30])
    np.testing.assert_allclose(maxs, ref_max.ravel()[:30])
