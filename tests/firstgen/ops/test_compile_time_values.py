"""One table: every slicing, joining, splitting and rearranging operator whose inputs are
all known gives TensorFlow's own value on the same inputs, and evaluating adds nothing to
the process's default graph."""
import numpy as np
import pytest

from op_builders import const, placed, settle, tf_value

X = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
Y = -np.arange(12, dtype=np.float32).reshape(2, 3, 2)


def masks(**given):
    return {k: given.get(k, 0) for k in ("begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask", "shrink_axis_mask")}


# (class, attrs, inputs as (values, dtype), TensorFlow's operation on the same values,
#  port operators to read: (port class, port)
CASES = [
    ("OpsStridedSlice", masks(), [(X, "float32"), ([0, 1, 3], "int32"), ([2, 3, 0], "int32"), ([1, 1, -2], "int32")],
     lambda tf: tf.strided_slice(X, [0, 1, 3], [2, 3, 0], [1, 1, -2]), None),
    ("OpsStridedSlice", masks(shrink_axis_mask=2, end_mask=1), [(X, "float32"), ([1, 2], "int32"), ([0, 3], "int32"),
                                                               ([1, 1], "int32")],
     lambda tf: tf.strided_slice(X, [1, 2], [0, 3], [1, 1], end_mask=1, shrink_axis_mask=2), None),
    ("OpsStridedSlice", masks(shrink_axis_mask=1), [([7, 5, 3], "int32"), ([-1], "int32"), ([0], "int32"),
                                                    ([1], "int32")],
     lambda tf: tf.strided_slice(np.array([7, 5, 3], np.int32), [-1], [0], [1], shrink_axis_mask=1), None),
    ("OpsSlice", {}, [(X, "float32"), ([1, 0, 1], "int32"), ([1, -1, 2], "int32")],
     lambda tf: tf.slice(X, [1, 0, 1], [1, -1, 2]), None),
    ("OpsConcat", {}, [(2, "int32"), (X, "float32"), (Y, "float32")], lambda tf: tf.concat([X, Y], 2), None),
    ("OpsConcatV2", {}, [(X[:, :1], "float32"), (X, "float32"), (-2, "int32")],
     lambda tf: tf.concat([X[:, :1], X], -2), None),
    ("OpsPack", {"axis": -2}, [(Y, "float32"), (Y * 2, "float32")], lambda tf: tf.stack([Y, Y * 2], -2), None),
    ("OpsSplit", {"num_split": 2}, [(2, "int32"), (X, "float32")], lambda tf: tf.split(X, 2, 2)[1], ("OpsSplit_1", 1)),
    ("OpsUnpack", {"axis": 1, "num": 3}, [(X, "float32")], lambda tf: tf.unstack(X, 3, 1)[2], ("OpsUnpack_1", 2)),
    ("OpsTranspose", {}, [(X, "float32"), ([2, 0, 1], "int32")], lambda tf: tf.transpose(X, [2, 0, 1]), None),
    ("OpsTile", {}, [(Y, "float32"), ([2, 1, 3], "int32")], lambda tf: tf.tile(Y, [2, 1, 3]), None),
    ("OpsReverseV2", {}, [(X, "float32"), ([1], "int32")], lambda tf: tf.reverse(X, [1]), None),
    ("OpsGather", {}, [(X, "float32"), ([[1, 0], [1, 1]], "int32")], lambda tf: tf.gather(X, [[1, 0], [1, 1]]), None),
    ("OpsGatherV2", {}, [(X, "float32"), ([1], "int32"), (0, "int32")], lambda tf: tf.gather(X, [1], axis=0), None),
]


@pytest.mark.parametrize("cls, attrs, inputs, reference, port", CASES, ids=[c[0] for c in CASES])
def test_compile_time_value_is_tensorflows(ops, monkeypatch, cls, attrs, inputs, reference, port):
    import tensorflow as tf
    monkeypatch.setattr(ops.Config, "FLOAT_SIZE", 2)
    default = tf.compat.v1.get_default_graph()
    before = len(default.get_operations())
    consts = [const(ops, tf, "in%d" % i, values, dtype) for i, (values, dtype) in enumerate(inputs)]
    op = settle(placed(ops, getattr(ops, cls), "op", *consts, attrs=attrs))
    if port:
        op = settle(placed(ops, getattr(ops, port[0]), "op:%d" % port[1], op))
    want = np.asarray(tf_value(tf, lambda: reference(tf)))
    assert op.content_prepared
    assert np.asarray(op.value, np.float64).tolist() == want.astype(np.float64).ravel().tolist()
    assert op.shape == list(want.shape)
    assert len(default.get_operations()) == before


# (values and their type, the type cast to): truncation toward zero, wrapping, booleans,
# half precision's rounding, integers too wide for float32
CASTS = [
    ([1.8, -2.7, 0.5, 300.9], "float32", "int32"),
    ([1.8, 2.7, 0.0, 255.9], "float32", "uint8"),
    ([0.0, -0.0, 2.5, float("nan")], "float32", "bool"),
    ([1.0 / 3, 65519.0, 1e-8, -2.0 ** -24], "float32", "float16"),
    ([16777217, -3, 7], "int32", "float32"),
    ([2 ** 40 + 1, -5], "int64", "int32"),
    ([True, False], "bool", "float32"),
    ([3, 1 << 20], "int64", "int16"),
]


@pytest.mark.parametrize("values, source, target", CASTS)
def test_a_cast_gives_tensorflows_value_without_running_it(ops, monkeypatch, values, source, target):
    import tensorflow as tf
    monkeypatch.setattr(ops.Config, "FLOAT_SIZE", 2)
    c = const(ops, tf, "c", np.array(values, source), source)
    cast = settle(placed(ops, ops.OpsCast, "cast", c, attrs={"SrcT": tf.as_dtype(source).as_datatype_enum,
                                                              "DstT": tf.as_dtype(target).as_datatype_enum}))
    want = np.asarray(tf_value(tf, lambda: tf.cast(np.array(values, source), target)))
    assert cast.content_prepared
    np.testing.assert_array_equal(np.asarray(cast.value, np.float64), want.astype(np.float64).ravel())
