"""The compile-time values of the first generation's element-wise operators over constant
inputs, each against TensorFlow's own result of the same operation on the same data: one
table, one row an operator (with the edge values that matter: a division by zero, the
signs of a floor modulo, the clamps, a NaN)."""
import math

import numpy as np
import pytest

from op_builders import const, placed, settle, tf_value

NAN = float("nan")

# class, TensorFlow's operation, the inputs (values, dtype, shape), attributes
BINARY = [
    ("OpsAdd", lambda tf, a, b: tf.add(a, b), ([1, 2, 3], "float32", [3]), ([10, 20], "float32", [2, 1])),
    ("OpsSub", lambda tf, a, b: tf.subtract(a, b), ([5, 7], "float32", [2]), ([1, 2], "float32", [2])),
    ("OpsMul", lambda tf, a, b: tf.multiply(a, b), ([3], "float32", []), ([1, 2, 3, 4], "float32", [2, 2])),
    ("OpsDiv", lambda tf, a, b: tf.math.divide(a, b), ([1, -1, 0, 6], "float32", [4]), ([0, 0, 0, 4], "float32", [4])),
    ("OpsRealDiv", lambda tf, a, b: tf.math.truediv(a, b), ([1, 2], "float32", [2]), ([2], "float32", [1])),
    ("OpsFloorMod", lambda tf, a, b: tf.math.floormod(a, b), ([-7, 7, 5.5], "float32", [3]),
     ([2, -2, 2], "float32", [3])),
    ("OpsFloorDiv", lambda tf, a, b: tf.math.floordiv(a, b), ([-7, 7, 5.5], "float32", [3]),
     ([2, 2, -2], "float32", [3])),
    ("OpsMaximum", lambda tf, a, b: tf.maximum(a, b), ([1, 5, NAN], "float32", [3]), ([2, 3, 1], "float32", [3])),
    ("OpsMinimum", lambda tf, a, b: tf.minimum(a, b), ([1, 5], "float32", [2, 1]), ([2, 3, 4], "float32", [1, 3])),
    ("OpsLess", lambda tf, a, b: tf.less(a, b), ([1, 2, 3, 4, 5, 6], "float32", [2, 3]), ([4], "float32", [])),
    ("OpsLessEqual", lambda tf, a, b: tf.less_equal(a, b), ([1, 4, NAN], "float32", [3]), ([4], "float32", [1])),
    ("OpsGreaterEqual", lambda tf, a, b: tf.greater_equal(a, b), ([1, 4, 5], "float32", [3]), ([4], "float32", [1])),
    ("OpsEqual", lambda tf, a, b: tf.equal(a, b), ([1, 2, NAN], "float32", [3]), ([1, 3, NAN], "float32", [3])),
    ("OpsLogicalAnd", lambda tf, a, b: tf.logical_and(a, b), ([True, True, False], "bool", [3]),
     ([True, False, False], "bool", [3])),
    ("OpsLogicalOr", lambda tf, a, b: tf.logical_or(a, b), ([True, False], "bool", [2]), ([False, False], "bool", [2])),
    ("OpsPow", lambda tf, a, b: tf.pow(a, b), ([1, 2, 3, 4], "float32", [2, 2]), ([2], "float32", [1])),
]

UNARY = [
    ("OpsRelu", lambda tf, x: tf.nn.relu(x), [-1.5, 0.0, 2.0, NAN]),
    ("OpsRelu6", lambda tf, x: tf.nn.relu6(x), [-1.0, 3.0, 7.5]),
    ("OpsSigmoid", lambda tf, x: tf.sigmoid(x), [-1000.0, -1.0, 0.0, 2.5, 1000.0]),
    ("OpsTanh", lambda tf, x: tf.tanh(x), [-3.0, 0.0, 0.5]),
    ("OpsAbs", lambda tf, x: tf.abs(x), [-2.0, 3.0]),
    ("OpsExp", lambda tf, x: tf.exp(x), [-2.0, 0.0, 1.5]),
    ("OpsSelu", lambda tf, x: tf.nn.selu(x), [-2.0, 0.0, 1.5]),
    ("OpsSqrt", lambda tf, x: tf.sqrt(x), [4.0, 2.0, -1.0]),
    ("OpsRsqrt", lambda tf, x: tf.math.rsqrt(x), [4.0, 3.0, 0.0]),
    ("OpsLog", lambda tf, x: tf.math.log(x), [1.0, 0.0, 2.5, -1.0]),
    ("OpsReciprocal", lambda tf, x: tf.math.reciprocal(x), [2.0, 4.0, 0.0]),
    ("OpsSquare", lambda tf, x: tf.square(x), [-3.0, 1.5]),
    ("OpsNeg", lambda tf, x: tf.negative(x), [3.0, -2.0, 0.0]),
]


def same(got, expected):
    got, expected = np.asarray(got, np.float64).ravel(), np.asarray(expected, np.float64).ravel()
    np.testing.assert_allclose(got, expected, rtol=1e-6, atol=1e-7, equal_nan=True)


@pytest.mark.parametrize("cls, fn, a, b", BINARY, ids=[row[0] for row in BINARY])
def test_two_input_folds_equal_tensorflows(ops, tf, settings, monkeypatch, cls, fn, a, b):
    monkeypatch.setattr(ops.Config, "NPU_UNIT", "NPU64")
    x, y = const(ops, tf, "x", a[0], a[1], a[2]), const(ops, tf, "y", b[0], b[1], b[2])
    op = settle(placed(ops, getattr(ops, cls), "op", x, y))
    assert op.content_prepared
    expected = tf_value(tf, lambda: fn(tf, tf.constant(a[0], a[1], a[2]), tf.constant(b[0], b[1], b[2])))
    same(op.value, expected)


@pytest.mark.parametrize("cls, fn, values", UNARY, ids=[row[0] for row in UNARY])
def test_one_input_folds_equal_tensorflows(ops, tf, settings, cls, fn, values):
    x = const(ops, tf, "x", values, "float32", [len(values)])
    op = settle(placed(ops, getattr(ops, cls), "op", x))
    assert op.content_prepared
    with np.errstate(all="ignore"):
        expected = tf_value(tf, lambda: fn(tf, tf.constant(values, tf.float32)))
    same(op.value, expected)


@pytest.mark.parametrize("data_format, expected", [(b"NHWC", [10, 21, 12, 23, 14, 25, 16, 27]),
                                                   (b"NCHW", [10, 11, 12, 13, 24, 25, 26, 27])])
def test_bias_add_folds_along_its_channels(ops, tf, settings, data_format, expected):
    from tensorflow.core.framework import attr_value_pb2
    x = const(ops, tf, "x", list(range(8)), "float32", [1, 2, 2, 2])
    b = const(ops, tf, "b", [10, 20], "float32", [2])
    attrs = {"data_format": attr_value_pb2.AttrValue(s=data_format)}
    op = settle(placed(ops, ops.OpsBiasAdd, "op", x, b, attrs=attrs))
    assert list(op.value) == expected
    if data_format == b"NHWC":  # TensorFlow's CPU kernels run the channel-last form only
        same(op.value, tf_value(tf, lambda: tf.nn.bias_add(tf.constant(list(range(8)), tf.float32, [1, 2, 2, 2]),
                                                            tf.constant([10.0, 20.0]))))


def test_logical_not_and_addn_fold(ops, tf, settings):
    flags = const(ops, tf, "f", [True, False], "bool", [2])
    op = settle(placed(ops, ops.OpsLogicalNot, "not", flags))
    assert [bool(v) for v in op.value] == [False, True]
    parts = [const(ops, tf, "p%d" % i, [[1, 2, 3], [1, 1, 1]], "float32", [2, 3]) for i in range(3)]
    addn = settle(placed(ops, ops.OpsAddN, "addn", *parts))
    assert list(addn.value) == [3, 6, 9, 3, 3, 3]
    assert addn.shape == [2, 3]
