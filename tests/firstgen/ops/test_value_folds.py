"""The compile-time folds of Transpose, Tile and Concat against numpy on the same data, for
every element type a value takes in, zero-size values and negative axes: the values, and
the element type of the array the host reads back, which is numpy's result taken into an
operator's value."""
import numpy as np
import pytest

from op_builders import const, placed, settle

DTYPES = ["float32", "float64", "int32", "int64", "bool", "uint8", "uint16", "float16"]


@pytest.fixture
def tf():
    import tensorflow as module
    return module


def sample(dtype, shape, seed=0):
    numbers = np.random.RandomState(seed).randint(-50, 50, size=shape)
    if dtype == "bool":
        return numbers > 0
    if dtype.startswith("uint"):
        numbers = np.abs(numbers)
    return (numbers / 4 if dtype.startswith("float") else numbers).astype(dtype)


def held(make, name, array):
    """An operator whose known value is `array`, as the operators hold it."""
    op = make(name)
    op._value = array
    op._shape = list(array.shape)
    op._content_prepared = True
    return op


def taken_in(make, result):
    """numpy's result as an operator's value holds it (flat, in the kind it takes in)."""
    scratch = make("scratch")
    scratch._value = np.ravel(result)
    return scratch.value


def check_same(got, want):
    assert got.dtype == want.dtype
    assert got.shape == want.shape
    assert got.tolist() == want.tolist()


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape, perm", [([2, 3, 4], [2, 0, 1]), ([2, 3, 4], [0, 1, 2]), ([1, 3, 1], [2, 1, 0]),
                                         ([2, 0, 3], [1, 2, 0]), ([4], [0]), ([3, 1, 2], [1, 2, 0])])
def test_transpose_fold_is_numpys(ops, tf, make, dtype, shape, perm):
    x = held(make, "x", sample(dtype, shape))
    data = x.value.reshape(shape)
    op = settle(placed(ops, ops.OpsTranspose, "t", x, const(ops, tf, "perm", perm, "int32")))
    want = taken_in(make, np.transpose(data, perm))
    check_same(op.value, want)
    assert np.shares_memory(op.value, x.value) == np.shares_memory(want, x.value)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape, multiples", [([2, 3], [2, 3]), ([2, 1, 3], [1, 4, 1]), ([2, 3], [1, 1]),
                                              ([2, 3], [0, 2]), ([0, 2], [3, 1])])
def test_tile_fold_is_numpys(ops, tf, make, dtype, shape, multiples):
    x = held(make, "x", sample(dtype, shape))
    op = settle(placed(ops, ops.OpsTile, "tile", x, const(ops, tf, "m", multiples, "int32")))
    check_same(op.value, taken_in(make, np.tile(x.value.reshape(shape), multiples)))


@pytest.mark.parametrize("first", DTYPES)
@pytest.mark.parametrize("second", DTYPES)
def test_concat_fold_promotes_as_numpy(ops, tf, make, first, second):
    a = held(make, "a", sample(first, [2, 3, 2], 1))
    b = held(make, "b", sample(second, [2, 1, 2], 2))
    axis = const(ops, tf, "axis", 1, "int32")
    op = settle(placed(ops, ops.OpsConcatV2, "c", a, b, axis))
    check_same(op.value, taken_in(make, np.concatenate([a.value.reshape(2, 3, 2), b.value.reshape(2, 1, 2)], 1)))


@pytest.mark.parametrize("shapes, axis", [([[2, 3], [2, 0], [2, 2]], -1), ([[0, 3], [0, 3]], 0), ([[3], [4]], -1),
                                          ([[1, 2, 2], [3, 2, 2]], -3)])
@pytest.mark.parametrize("dtype", ["float32", "int64", "bool"])
def test_concat_fold_of_zero_size_parts_and_negative_axes(ops, tf, make, shapes, axis, dtype):
    parts = [held(make, "p%d" % i, sample(dtype, s, i)) for i, s in enumerate(shapes)]
    op = settle(placed(ops, ops.OpsConcat, "c", const(ops, tf, "axis", axis, "int32"), *parts))
    want = np.concatenate([p.value.reshape(s) for p, s in zip(parts, shapes)], axis)
    check_same(op.value, taken_in(make, want))
    assert op.shape == list(want.shape)


def test_a_number_kept_as_it_was_folds_as_its_array(ops, tf, make):
    # a host number stays the object it was; a fold reads it as numpy does
    a, b = make("a", "b")
    for op, number in ((a, 2.5), (b, 7)):
        op._value = number
        op._shape = [1]
        op._content_prepared = True
    op = settle(placed(ops, ops.OpsConcatV2, "c", a, b, const(ops, tf, "axis", 0, "int32")))
    check_same(op.value, taken_in(make, np.concatenate([np.asarray(2.5).reshape(1), np.asarray(7).reshape(1)])))


def test_a_value_short_of_its_shape_is_refused_as_numpy_refuses_it(ops, tf, make):
    x = held(make, "x", np.arange(6, dtype=np.float32))
    x._shape = [2, 4]
    op = placed(ops, ops.OpsTile, "tile", x, const(ops, tf, "m", [1, 2], "int32"))
    assert op.gen_shape()
    with pytest.raises(ValueError, match=r"^cannot reshape array of size 6 into shape \(2,4\)$"):
        op.prepare_content()


def tf_of(tf, build):
    with tf.Graph().as_default() as graph:
        tensors = build()
        with tf.compat.v1.Session(graph=graph) as session:
            return session.run(tensors)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape, axis, parts", [([2, 6, 2], 1, 3), ([4, 3], 0, 2), ([2, 3, 4], -1, 2), ([2, 0, 4], 2, 4),
                                                ([6], 0, 1)])
def test_split_fold_and_its_ports_are_tensorflows(ops, tf, make, dtype, shape, axis, parts):
    x = held(make, "x", sample(dtype, shape))
    data = x.value.reshape(shape)
    op = settle(placed(ops, ops.OpsSplit, "s", const(ops, tf, "axis", axis, "int32"), x, attrs={"num_split": parts}))
    pieces = tf_of(tf, lambda: tf.split(tf.constant(data), parts, axis))
    check_same(op.value, taken_in(make, np.concatenate([np.ravel(p) for p in pieces])))
    for port in range(parts):
        part = settle(placed(ops, ops.OpsSplit_1, "s:%d" % port, op))
        check_same(part.value, taken_in(make, pieces[port]))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape, axis", [([2, 3, 4], 1), ([2, 3, 4], -1), ([3, 2], 0), ([2, 0, 3], 0)])
def test_unpack_fold_and_its_ports_are_tensorflows(ops, tf, make, dtype, shape, axis):
    x = held(make, "x", sample(dtype, shape))
    data = x.value.reshape(shape)
    num = shape[axis]
    op = settle(placed(ops, ops.OpsUnpack, "u", x, attrs={"axis": axis, "num": num}))
    pieces = tf_of(tf, lambda: tf.unstack(tf.constant(data), num, axis))
    check_same(op.value, taken_in(make, np.concatenate([np.ravel(p) for p in pieces])))
    for port in range(num):
        check_same(settle(placed(ops, ops.OpsUnpack_1, "u:%d" % port, op)).value, taken_in(make, pieces[port]))


@pytest.mark.parametrize("first, second", [("float32", "int64"), ("bool", "uint16"), ("float16", "int32"),
                                           ("uint8", "float64")])
@pytest.mark.parametrize("shape, axis", [([2, 3], 0), ([2, 3], -1), ([2, 3], 1), ([0, 2], 1), ([], 0)])
def test_pack_fold_is_tensorflows_stack_of_float64_numbers(ops, tf, make, first, second, shape, axis):
    a, b = held(make, "a", sample(first, shape, 1)), held(make, "b", sample(second, shape, 2))
    op = settle(placed(ops, ops.OpsPack, "p", a, b, attrs={"axis": axis}))
    arrays = [v.value.reshape(shape).astype("float64") for v in (a, b)]
    want = tf_of(tf, lambda: tf.stack([tf.constant(x) for x in arrays], axis=axis))
    check_same(op.value, taken_in(make, want))
    assert op.shape == list(want.shape)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape, axis", [([2, 3, 4], [1]), ([2, 3, 4], [-1]), ([5], [0]), ([2, 0], [1])])
def test_reverse_fold_is_tensorflows(ops, tf, make, dtype, shape, axis):
    x = held(make, "x", sample(dtype, shape))
    op = settle(placed(ops, ops.OpsReverseV2, "r", x, const(ops, tf, "axis", axis, "int32")))
    want = tf_of(tf, lambda: tf.reverse(tf.constant(x.value.reshape(shape)), tf.constant(axis, tf.int32)))
    check_same(op.value, taken_in(make, want))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("cls, shape, indices", [("OpsGather", [3, 2, 2], [[2, 0], [1, 1]]), ("OpsGatherV2", [4, 3], [3]),
                                                 ("OpsGather", [3], [0, 0, 2]), ("OpsGatherV2", [2, 0], [1, 0])])
def test_gather_fold_is_tensorflows(ops, tf, make, dtype, cls, shape, indices):
    x = held(make, "x", sample(dtype, shape))
    inputs = [x, const(ops, tf, "i", indices, "int32")]
    if cls == "OpsGatherV2":
        inputs.append(const(ops, tf, "axis", 0, "int32"))
    op = settle(placed(ops, getattr(ops, cls), "g", *inputs))
    want = tf_of(tf, lambda: tf.gather(tf.constant(x.value.reshape(shape)), tf.constant(indices, tf.int64)))
    check_same(op.value, taken_in(make, want))
    assert op.shape == list(want.shape)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape, begin, size", [([2, 3, 4], [1, 0, 1], [1, -1, 2]), ([2, 3, 4], [0, 0, 0], [-1, -1, -1]),
                                                ([4, 3], [1, 0], [2, 3]), ([4, 3], [2, 1], [0, 2]), ([1, 5], [0, 0], [1, 5])])
def test_slice_fold_is_tensorflows(ops, tf, make, dtype, shape, begin, size):
    x = held(make, "x", sample(dtype, shape))
    op = settle(placed(ops, ops.OpsSlice, "sl", x, const(ops, tf, "b", begin, "int32"), const(ops, tf, "s", size, "int32")))
    data = x.value.reshape(shape)
    assert tf_of(tf, lambda: tf.slice(tf.constant(data), begin, size)).tolist() == \
        data[tuple(slice(b, None if s == -1 else b + s) for b, s in zip(begin, size))].tolist()
    view = data[tuple(slice(b, None if s == -1 else b + s) for b, s in zip(begin, size))]
    want = taken_in(make, view)
    check_same(op.value, want)
    assert np.shares_memory(op.value, x.value) == np.shares_memory(want, x.value)


@pytest.mark.parametrize("x, y", [
    (np.array([3.7, -1.2, 5.0, 3.1, 2.0, 7.9], np.float64), np.array([3.0, 2.5], np.float64)),
    (np.array([1, 2, 3, 2, 1], np.int64), np.array([2], np.int64)),
    (np.array([2 ** 33 + 5, 5, -1], np.int64), np.array([5], np.int64)),
    (np.array([np.nan, np.inf, -np.inf, 3e9, 4.0], np.float64), np.array([4.0], np.float64)),
    (np.array([True, False, True]), np.array([False])),
    (np.array([7, 8, 9], np.uint16), np.array([], np.uint16)),
    (np.array([1.5, 2.5], np.float32), np.array([1.0, 2.0], np.float32)),
])
def test_list_diff_fold_is_tensorflows(ops, tf, make, x, y):
    a, b = held(make, "a", x), held(make, "b", y)
    op = settle(placed(ops, ops.OpsListDiff, "d", a, b))
    with np.errstate(invalid="ignore"):
        xs, ys = np.trunc(a.value).astype(np.int32), np.trunc(b.value).astype(np.int32)
    want = tf_of(tf, lambda: tf.compat.v1.setdiff1d(tf.constant(xs), tf.constant(ys))[0]).astype(np.float64)
    check_same(op.value, taken_in(make, want))
    assert op.shape == [want.size]


@pytest.mark.parametrize("number, shape", [(2.5, [1]), (7, [1, 1]), (True, [])])
def test_a_view_of_a_host_number_is_its_array_flat(ops, tf, make, number, shape):
    x = make("x")
    x._value = number
    x._shape = shape
    x._content_prepared = True
    op = settle(placed(ops, ops.OpsReshape, "r", x, const(ops, tf, "s", [1], "int32")))
    check_same(op.value, taken_in(make, np.array(number).reshape(-1)))


@pytest.mark.parametrize("data", [[[1.5, 2.0], [3.0, 4.0]], np.arange(4, dtype=np.int32).reshape(2, 2), (1, 2, 3, 4),
                                  np.array([True, False, True, True])])
def test_placeholder_data_is_taken_flat_as_numpy_reads_it(ops, data):
    op = ops.OpsPlaceholder("x", {})
    op.gen_op_id()
    assert op.gen_shape([2, 2], data)
    scratch = ops.OpsBase("scratch", {})
    scratch._value = np.asarray(data).reshape(-1)
    check_same(op.value, scratch.value)


def test_a_view_of_a_value_without_numbers_shows_that_value(ops, tf, make):
    x = make("x")
    x._value = "text"
    x._shape = [1]
    x._content_prepared = True
    op = settle(placed(ops, ops.OpsReshape, "r", x, const(ops, tf, "s", [1], "int32")))
    assert op.value is x.value
