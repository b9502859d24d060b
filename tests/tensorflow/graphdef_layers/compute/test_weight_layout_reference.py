"""Weight preparation of convolutions, depthwise convolutions and matrix multiplies against
a layout computed independently with numpy: the laid-out values and their fp16 codes, the
bias words in their places, bit for bit, for random float32 weights of every magnitude
(subnormal, overflowing fp16, ties) and shapes that leave partial tiles."""
import numpy as np
import pytest


def weights(shape, seed):
    """float32 values spread over 14 decades, so that fp16 rounding, subnormals and
    overflow to infinity all occur, with exact fp16 ties mixed in."""
    rng = np.random.default_rng(seed)
    v = rng.standard_normal(shape) * 10.0 ** rng.uniform(-9, 5, shape)
    v.ravel()[::7] = 1.0 + 2.0 ** -11  # halfway between two fp16 values: rounds to even
    return v.astype(np.float32)


def tile_order(matrices, bias, row_unit, col_unit):
    """matrices [positions, rows, cols]: tile by tile, each tile row by row; the bias of
    each column block right after that block's first tile."""
    out = []
    for p, m in enumerate(matrices):
        for r0 in range(0, m.shape[0], row_unit):
            for c0 in range(0, m.shape[1], col_unit):
                out.append(m[r0:r0 + row_unit, c0:c0 + col_unit].ravel())
                if bias is not None and p == 0 and r0 == 0:
                    out.append(bias[c0:c0 + col_unit])
    return np.concatenate(out)


def channel_order(filt, bias):
    """HWCM filter: output channel after output channel, its taps, then its bias."""
    kh, kw, c, m = filt.shape
    per_channel = filt.reshape(kh * kw, c * m).T
    if bias is not None:
        per_channel = np.concatenate([per_channel, bias.reshape(-1, 1)], axis=1)
    return per_channel.ravel()


def conv_reference(filt, bias, units, merged_shape=None):
    h, w, ci, co = merged_shape or filt.shape
    return tile_order(filt.reshape(h * w, ci, co), bias, *units)


def matmul_reference(filt, bias, units):
    return tile_order(filt[np.newaxis], bias, *units)


def conv(tf, x, w, strides=(1, 1)):
    return tf.nn.conv2d(x, w, [1, *strides, 1], "VALID", name="op")


CASES = [  # class, data shape, filter shape, bias, graph, reference
    ("OpsConv2DBiasAdd", [1, 8, 8, 70], [3, 3, 70, 72], True, lambda tf, x, w, b: conv(tf, x, w),
     lambda f, b, u: conv_reference(f, b, u)),
    ("OpsConv2D", [1, 6, 6, 130], [2, 2, 130, 65], False, lambda tf, x, w: conv(tf, x, w),
     lambda f, b, u: conv_reference(f, b, u)),
    # one filter row steps over whole columns: width folds into the channels
    ("OpsConv2DBiasAdd", [1, 10, 6, 20], [3, 2, 20, 40], True, lambda tf, x, w, b: conv(tf, x, w, (1, 2)),
     lambda f, b, u: conv_reference(f, b, u, (3, 1, 40, 40))),
    # one input channel runs on the depthwise engine
    ("OpsConv2D", [1, 12, 12, 1], [3, 3, 1, 16], False, lambda tf, x, w: conv(tf, x, w),
     lambda f, b, u: channel_order(f, b)),
    ("OpsDepthwiseConv2dBiasAdd", [1, 9, 9, 24], [3, 3, 24, 2], True,
     lambda tf, x, w, b: tf.nn.depthwise_conv2d_native(x, w, [1, 1, 1, 1], "VALID", name="op"),
     lambda f, b, u: channel_order(f, b)),
    ("OpsDepthwiseConv2dNative", [1, 9, 9, 40], [5, 5, 40, 1], False,
     lambda tf, x, w: tf.nn.depthwise_conv2d_native(x, w, [1, 1, 1, 1], "VALID", name="op"),
     lambda f, b, u: channel_order(f, b)),
    ("OpsMatMulBiasAdd", [4, 150], [150, 200], True, lambda tf, x, w, b: tf.matmul(x, w, name="op"),
     lambda f, b, u: matmul_reference(f, b, u)),
    ("OpsMatMul", [3, 64], [64, 129], False, lambda tf, x, w: tf.matmul(x, w, name="op"),
     lambda f, b, u: matmul_reference(f, b, u)),
]


@pytest.mark.parametrize("cls, data, filt_shape, has_bias, graph, reference", CASES)
def test_laid_out_values_and_codes_match_an_independent_layout(wire, gl, cls, data, filt_shape, has_bias, graph,
                                                               reference):
    filt = weights(filt_shape, seed=len(filt_shape) + filt_shape[-1])
    outputs = filt_shape[2] * filt_shape[3] if "Depthwise" in cls else filt_shape[-1]
    bias = weights([outputs], seed=99) if has_bias else None
    inputs = [("x", data), ("w", filt)] + ([("b", bias)] if has_bias else [])
    op, ins = wire(cls, inputs, graph)
    assert op.gen_shape()
    op.update_weights()
    w = ins[1]
    expected = reference(filt, bias, (gl.instr_gen.ROW_UNIT, gl.instr_gen.COL_UNIT_16BIT))
    values, codes = np.asarray(w.value), np.asarray(w.hard_value)
    assert values.dtype == np.float32 and codes.dtype == np.uint16
    np.testing.assert_array_equal(values.view(np.uint32), expected.astype(np.float32).view(np.uint32))
    with np.errstate(over="ignore"):
        expected_codes = expected.astype(np.float32).astype(np.float16).view(np.uint16)
    np.testing.assert_array_equal(codes, expected_codes)
    assert list(w.hard_value) == expected_codes.tolist()  # the host's list view agrees
    assert w.size == 2 * len(expected_codes)
    if has_bias:
        assert list(ins[2].value) == [] and ins[2].size == 0


def test_pruning_works_on_a_copy_and_leaves_shared_values_alone(wire, gl, config):
    filt = weights([1, 1, 8, 8], seed=3)
    config.PRUNE_OPS_RATIO = {"w": 50}
    op, (x, w) = wire("OpsMatMul", [("x", [2, 8]), ("w", filt.reshape(8, 8))], lambda tf, x, w: tf.matmul(x, w, name="op"))
    original = w.value
    op.gen_shape()
    op.update_weights()
    # the decoded constant (still held by the request) keeps every value
    np.testing.assert_array_equal(np.asarray(original), filt.ravel())
    np.testing.assert_array_equal(np.asarray(op._cmd_attrs["weight_value"]), filt.ravel())
    laid_out = np.asarray(w.value)
    assert np.count_nonzero(laid_out == 0) == 32
    kept = np.sort(np.abs(filt.ravel()))[32:]
    np.testing.assert_array_equal(np.sort(np.abs(laid_out[laid_out != 0])), kept)


@pytest.mark.parametrize("ratio, zeroed", [
    (0, 0), (0.0, 0), (None, 0),        # nothing pruned (None: the table has no entry)
    (25, 16), (25.0, 16), (np.float64(25), 16), (np.int64(50), 32), (True, 1),
])
def test_every_form_of_prune_ratio_is_honoured(wire, config, ratio, zeroed):
    filt = (np.arange(64, dtype=np.float32) + 1).reshape(8, 8)
    config.PRUNE_OPS_RATIO = {} if ratio is None else {"w": ratio}
    op, (x, w) = wire("OpsMatMul", [("x", [2, 8]), ("w", filt)], lambda tf, x, w: tf.matmul(x, w, name="op"))
    op.gen_shape()
    op.update_weights()
    laid_out = np.asarray(w.value)
    assert np.count_nonzero(laid_out == 0) == zeroed
    assert sorted(laid_out[laid_out != 0].tolist()) == list(range(zeroed + 1, 65))


def test_a_prune_ratio_that_is_no_number_is_refused(wire, config):
    config.PRUNE_OPS_RATIO = {"w": "many"}
    op, (x, w) = wire("OpsMatMul", [("x", [2, 8]), ("w", np.ones([8, 8], np.float32))],
                      lambda tf, x, w: tf.matmul(x, w, name="op"))
    op.gen_shape()
    with pytest.raises(TypeError, match="prune_ratio"):
        op.update_weights()


@pytest.mark.parametrize("ratio", [150, 100.5, 2 ** 70, float("inf"), -1, -0.5, float("nan"), np.float64(101)])
def test_a_prune_share_outside_0_to_100_is_refused(wire, config, ratio):
    config.PRUNE_OPS_RATIO = {"w": ratio}
    op, (x, w) = wire("OpsMatMul", [("x", [2, 8]), ("w", np.ones([8, 8], np.float32))],
                      lambda tf, x, w: tf.matmul(x, w, name="op"))
    op.gen_shape()
    with pytest.raises(AssertionError) as info:
        op.update_weights()
    assert str(info.value) == ("[ERROR] PRUNE_OPS_RATIO gives weight 'w' the share %s, not a percentage from 0 "
                               "to 100" % ratio)


@pytest.mark.parametrize("cls, shape, switch", [
    ("OpsMatMul", [96, 40], "COMPRESS_ENABLE"),
    ("OpsConv2D", [3, 3, 16, 24], "CONV2D_COMPRESS_ENABLE"),
])
def test_compressed_weights_are_mask_then_values_of_the_laid_out_codes(wire, gl, config, cls, shape, switch):
    filt = weights(shape, seed=5)
    filt.ravel()[::3] = 0.0  # zeros to skip
    setattr(config, switch, True)
    build = (lambda tf, x, w: tf.matmul(x, w, name="op")) if cls == "OpsMatMul" else \
        (lambda tf, x, w: conv(tf, x, w))
    op, (x, w) = wire(cls, [("x", [2, 96] if cls == "OpsMatMul" else [1, 6, 6, 16]), ("w", filt)], build)
    op.gen_shape()
    op.update_weights()
    laid_out = np.asarray(w.value)
    codes = np.asarray(w.hard_value)
    assert codes.dtype == np.uint16
    # independently: one mask word per 16 laid-out weights, bit i for a non-zero fp16 code
    with np.errstate(over="ignore"):
        half = laid_out.astype(np.float16).view(np.uint16)
    nonzero = (half & 0x7FFF) != 0
    padded = np.concatenate([nonzero, np.zeros(-len(nonzero) % 16, bool)]).reshape(-1, 16)
    mask = (padded * (1 << np.arange(16))).sum(axis=1)
    np.testing.assert_array_equal(codes, np.concatenate([mask, half[nonzero]]).astype(np.uint16))
    info = w._weights_compress_info
    assert (info.mask_len, info.compress_len) == (2 * len(mask), 2 * int(nonzero.sum()))
