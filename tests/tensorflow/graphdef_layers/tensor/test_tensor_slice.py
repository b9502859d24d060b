"""StridedSlice and Slice: the bounds TensorFlow takes (masks, negative indices, shrunk
and new axes, ellipsis, shorter lists), views, scratch, the Copy chain and the checks."""
import numpy as np
import pytest

X = np.arange(4 * 6 * 8, dtype=np.float32).reshape(4, 6, 8) - 50

# slices of a [4, 6, 8] tensor on the compiler's path of a run-time input
RUNTIME_SLICES = [
    ("x[1:3]", lambda x: x[1:3]),
    ("x[-3:-1]", lambda x: x[-3:-1]),
    ("x[0:100]", lambda x: x[0:100]),
    ("x[:, 2:5]", lambda x: x[:, 2:5]),
    ("x[1:3, 2:5]", lambda x: x[1:3, 2:5]),
    ("x[1:3, 2:5, -4:]", lambda x: x[1:3, 2:5, -4:]),
    ("x[..., 1:4]", lambda x: x[..., 1:4]),
    ("x[1]", lambda x: x[1]),
    ("x[:, -1]", lambda x: x[:, -1]),
    ("x[2, :, 3:7]", lambda x: x[2, :, 3:7]),
    ("x[tf.newaxis, 1:3]", lambda x: x[None, 1:3]),
    ("x[:, 1:2, :]", lambda x: x[:, 1:2, :]),
    ("x[3:4, 5:6, ::3]", lambda x: x[3:4, 5:6, 2:3:3]),
]


@pytest.mark.parametrize("text, cut", RUNTIME_SLICES, ids=[t for t, _ in RUNTIME_SLICES])
def test_strided_slices_compile_to_tensorflows_result(compile_graph, tf_eval, text, cut):
    def body(tf, xt):
        return tf.identity(cut(xt), name="out")
    driver, ops, out = compile_graph(lambda tf: body(tf, tf.placeholder(tf.float32, X.shape, name="x")), {"x": X},
                                     ["out"])
    expected = tf_eval(body, {"x": X})
    np.testing.assert_array_equal(out["out"], expected)


# slices evaluated while compiling: every stride, masks and order as TensorFlow takes them
CONSTANT_SLICES = RUNTIME_SLICES + [
    ("x[::-1]", lambda x: x[::-1]),
    ("x[:, ::-2, 1::3]", lambda x: x[:, ::-2, 1::3]),
    ("x[3:0:-1, -1:1:-2]", lambda x: x[3:0:-1, -1:1:-2]),
    ("x[..., ::-1]", lambda x: x[..., ::-1]),
    ("x[-1, ..., 2]", lambda x: x[-1, ..., 2]),
    ("x[::2, tf.newaxis, -2]", lambda x: x[::2, None, -2]),
    ("x[5:1]", lambda x: x[5:1]),
]


@pytest.mark.parametrize("text, cut", CONSTANT_SLICES, ids=[t for t, _ in CONSTANT_SLICES])
def test_constant_strided_slices_take_tensorflows_value(gl, tracker, tf, text, cut):
    with tf.Graph().as_default() as graph:
        x = tf.constant(X, name="x")
        y = cut(x)
        with tf.Session(graph=graph) as sess:
            expected = sess.run(y)
    nodes = {n.name: n for n in graph.as_graph_def().node}
    node = nodes[y.op.name]
    ops = {}
    for name in [i.split(":")[0] for i in node.input]:
        c = gl.OpsConst(name, nodes[name].attr, tracker)
        c.gen_shape()
        c.prepare_content()
        ops[name] = c
    op = gl.OpsStridedSlice(node.name, node.attr, tracker)
    op.input_ops = [ops[i.split(":")[0]] for i in node.input]
    assert op.gen_shape()
    op.prepare_content()
    assert op.shape == list(expected.shape) and op.is_content_prepared
    assert list(op.value) == expected.ravel().tolist()
    op.acquire_tmp_size()
    op.write_op_cmd()
    assert op.tmp_size == 0 and op.cmd == []


def strided(gl, tracker, placeholder, tf, shape, begin, end, strides, masks=(0, 0, 0, 0, 0), data=None):
    """A StridedSlice over a placeholder (or a constant of `data`) with the given lists."""
    names = ["begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask", "shrink_axis_mask"]
    with tf.Graph().as_default() as graph:
        tf.strided_slice(tf.placeholder(tf.float32, [1]), [0], [1], [1], name="ss",
                         **dict(zip(names, masks)))
    op = gl.OpsStridedSlice("ss", {n.name: n for n in graph.as_graph_def().node}["ss"].attr, tracker)
    return with_slice_inputs(placeholder, op, shape, data, begin, end, strides)


def with_slice_inputs(placeholder, op, shape, data, *lists):
    """`op` reading a placeholder of `shape` (holding `data` when given) and then one
    placeholder holding each of `lists`, as slices read their bounds."""
    op.input_ops = [placeholder("x", shape, data)] + [placeholder("l%d" % i, [len(v)], v) for i, v in enumerate(lists)]
    return op


@pytest.mark.parametrize("shape, begin, end, strides, masks, bounds, out, axis", [
    ([1, 10, 20, 3], [0, 2, 0], [0, 8, 0], [1, 2, 1], (5, 5, 0, 0, 0),
     ([0, 2, 0, 0], [1, 8, 20, 3], [1, 2, 1, 1]), [1, 3, 20, 3], [1]),
    ([1, 10, 3], [0, 4], [0, 5], [1, 1], (1, 1, 0, 0, 2), ([0, 4, 0], [1, 5, 3], [1, 1, 1]), [1, 3], [1]),
    ([4, 5], [0], [0], [1], (0, 0, 0, 1, 0), ([0, 0], [4, 5], [1, 1]), [1, 4, 5], []),
    ([2, 3, 4], [0, -1], [0, 0], [1, 1], (0, 0, 1, 0, 2), ([0, 0, 3], [2, 3, 4], [1, 1, 1]), [2, 3], [2]),
    ([2, 3, 4], [1, 0], [2, 0], [1, 1], (0, 0, 2, 0, 1), ([1, 0, 0], [2, 3, 4], [1, 1, 1]), [3, 4], [0]),
    ([4, 5], [1, 0], [3, 2], [1, 1], (0,) * 5, ([1, 0], [3, 2], [1, 1]), [2, 2], [0, 1]),
    ([8], [-3], [-1], [1], (0,) * 5, ([5], [7], [1]), [2], [0]),
    # lists shorter than the rank without a mask: the dimensions after them stay whole
    ([4, 5, 6], [1], [3], [1], (0,) * 5, ([1, 0, 0], [3, 5, 6], [1, 1, 1]), [2, 5, 6], [0]),
    # a negative step under the masks runs from the last element to before the first
    ([4, 5], [0], [0], [-1], (1, 1, 0, 0, 0), ([3, 0], [-1, 5], [-1, 1]), [4, 5], [0]),
    ([3, 4], [1, 2], [2, 3], [1, 1], (0, 0, 0, 0, 3), ([1, 2], [2, 3], [1, 1]), [], [0, 1]),
    ([5], [2], [2], [1], (0,) * 5, ([2], [2], [1]), [0], [0]),
    ([4, 5], [0, 1, 5], [2, 3, 6], [1, 1, 1], (0, 0, 0, 0, 4), ([0, 1], [2, 3], [1, 1]), [2, 2], [0, 1]),
])
def test_strided_slice_bounds(gl, tracker, placeholder, tf, shape, begin, end, strides, masks, bounds, out, axis):
    op = strided(gl, tracker, placeholder, tf, shape, begin, end, strides, masks)
    assert op.gen_shape()
    assert (op._begin, op._end, op._stride) == bounds
    assert op.shape == out and op._axis == axis and op._size == 2 * int(np.prod(out) or 1)


@pytest.mark.parametrize("shape, begin, end, stride, x, length", [
    (6, 1, 4, 1, 0, 3), (5, 0, 5, 2, 0, 3), (5, 4, 0, -1, 0, 4), (5, 4, 0, -2, 0, 2), (5, 2, 2, 1, 0, 0),
    # an end before the first index in the step's direction yields nothing, as in TensorFlow
    (5, 3, 1, 1, 0, 0), (5, 1, 3, -1, 0, 0),
])
def test_strided_length(gl, tracker, shape, begin, end, stride, x, length):
    op = gl.OpsSlice("s", {}, tracker)
    assert op.get_strided_len([shape], [begin], [end], [stride], x) == length


def test_positive_index(gl, tracker):
    op = gl.OpsSlice("s", {}, tracker)
    assert op.transform_to_positive_index([-1, 2, -3], [4, 5, 6]) == [3, 2, 3]
    assert op.transform_to_positive_index([-7], [5]) == [-2]


@pytest.mark.parametrize("shape, begin, end, strides, masks, offset", [
    ([2, 3], [0, 0], [2, 3], [1, 1], (0,) * 5, 0),
    ([4, 5], [0], [0], [1], (0, 0, 0, 1, 0), 0),
    ([10, 4], [3, 0], [7, 4], [1, 1], (0,) * 5, 24),
    ([1, 10, 4], [0, 2, 0], [1, 5, 4], [1, 1, 1], (0,) * 5, 16),
    ([10], [3], [7], [1], (0,) * 5, 6),
    ([10, 4], [3, 0], [4, 4], [1, 1], (0, 0, 0, 0, 1), 24),
    ([2, 10, 4], [0, 2, 0], [2, 5, 4], [1, 1, 1], (0,) * 5, None),
    ([10, 4], [3, 1], [7, 3], [1, 1], (0,) * 5, None),
    ([10], [0], [10], [2], (0,) * 5, None),
])
def test_strided_slice_views(gl, tracker, placeholder, tf, RefMode, shape, begin, end, strides, masks, offset):
    op = strided(gl, tracker, placeholder, tf, shape, begin, end, strides, masks)
    assert op.gen_shape()
    if offset is None:
        assert op.ref_mode == RefMode.NoRef
        return
    assert op.ref_mode == RefMode.OptiValueRef and op.ref_addr_offset == offset
    assert tracker.get_target_op(op) is op.input_ops[0]
    op.acquire_tmp_size()
    op.write_op_cmd()
    assert op.tmp_size == 0 and op.cmd == []


def slice_op(gl, tracker, placeholder, shape, begin, size, data=None):
    return with_slice_inputs(placeholder, gl.OpsSlice("sl", {}, tracker), shape, data, begin, size)


@pytest.mark.parametrize("shape, begin, size, bounds, out, axis, offset", [
    ([4, 6], [1, 2], [-1, 3], ([1, 2], [4, 5]), [3, 3], [0, 1], None),
    ([6, 4], [-4, 0], [3, -1], ([2, 0], [5, 4]), [3, 4], [0], 16),
    ([6, 4], [0, 0], [-1, -1], ([0, 0], [6, 4]), [6, 4], [], 0),
    ([1, 10, 8], [0, 4, 0], [1, 3, -1], ([0, 4, 0], [1, 7, 8]), [1, 3, 8], [1], 64),
    ([2, 10, 8], [0, 4, 0], [2, 3, -1], ([0, 4, 0], [2, 7, 8]), [2, 3, 8], [1], None),
    ([1, 10, 8], [0, 0, 2], [1, 10, 4], ([0, 0, 2], [1, 10, 6]), [1, 10, 4], [2], None),
    ([1, 10, 8], [0, 4, 0], [1, 1, 4], ([0, 4, 0], [1, 5, 4]), [1, 1, 4], [1, 2], None),
    ([4, 6], [1.0, 2.0], [1.0, 2.0], ([1, 2], [2, 4]), [1, 2], [0, 1], None),
])
def test_slice_shape_and_view(gl, tracker, placeholder, RefMode, shape, begin, size, bounds, out, axis, offset):
    op = slice_op(gl, tracker, placeholder, shape, begin, size)
    assert op.gen_shape()
    assert (op._begin, op._end, op._stride) == (bounds[0], bounds[1], [1] * len(shape))
    assert op.shape == out and op._axis == axis and op.cmd_op == "Copy"
    if offset is None:
        assert op.ref_mode == RefMode.NoRef
    else:
        assert op.ref_mode == RefMode.OptiValueRef and op.ref_addr_offset == offset


@pytest.mark.parametrize("shape, begin, size", [([6, 4], [-7, 0], [1, 1]), ([6, 4], [0, 0], [7, 1]),
                                                 ([6, 4], [0, 0], [1, -2]), ([6, 4], [0], [1])])
def test_slice_bounds_outside_the_data_are_refused(gl, tracker, placeholder, shape, begin, size):
    op = slice_op(gl, tracker, placeholder, shape, begin, size)
    with pytest.raises(AssertionError, match=r"^\[ERROR\] sl Slice begin .* do not fit the data shape \[6, 4\]$"):
        op.gen_shape()


def test_slice_copy_chain_worked_example(gl, tracker, placeholder, tf, run_operator, host_words):
    """Data [2, 6, 4] cut in dimensions 1 and 2: one scratch block, two chained requests."""
    from npu_compiler.v122.memory_planner import BASE_DATA_ADDR
    op = strided(gl, tracker, placeholder, tf, [2, 6, 4], [0, 1, 1], [2, 4, 3], [1, 1, 1])
    assert op.gen_shape() and op._axis == [1, 2]
    x = np.arange(48, dtype=np.float32).reshape(2, 6, 4)
    out = run_operator(op, {"x": x})
    np.testing.assert_array_equal(out, x[:, 1:4, 1:3])
    assert op.tmp_size == 48 and op.cmd_addr == 0x40
    d, t, o = op.input_ops[0].data_addr, op.tmp_addr, op.data_addr
    rows = dict(data_width_bias_width=1, out_width_bias_width=1)
    requests = [("Copy", dict(shape=[1, 2, 12], data_channel_bias_width=24, out_channel_bias_width=12,
                              data_addr=BASE_DATA_ADDR | (d + 8), out_addr=BASE_DATA_ADDR | t, **rows)),
                ("Copy", dict(shape=[1, 6, 2], data_channel_bias_width=4, out_channel_bias_width=2,
                              data_addr=BASE_DATA_ADDR | (t + 2), out_addr=BASE_DATA_ADDR | o, **rows))]
    assert (op.cmd_type, op.cmd) == host_words(op, requests)


@pytest.mark.parametrize("shape, begin, end", [([3, 200, 400], [0, 10, 0], [3, 150, 400]),
                                               ([2, 5000, 3], [0, 7, 1], [2, 4990, 3]),
                                               ([2, 3, 70001], [0, 1, 5], [2, 3, 69000])])
def test_long_slice_rows_fit_the_copy_command(gl, tracker, placeholder, tf, run_operator, shape, begin, end):
    op = strided(gl, tracker, placeholder, tf, shape, begin, end, [1] * len(shape))
    assert op.gen_shape()
    x = np.random.default_rng(1).standard_normal(shape).astype(np.float32)
    out = run_operator(op, {"x": x})
    np.testing.assert_array_equal(out, x[tuple(slice(b, e) for b, e in zip(begin, end))])


def test_run_time_strides_other_than_one_are_refused(gl, tracker, placeholder, tf):
    op = strided(gl, tracker, placeholder, tf, [10, 4], [0, 0], [10, 4], [2, 1])
    assert op.gen_shape()
    op.data_addr = op.cmd_addr = op.input_ops[0].data_addr = 0
    with pytest.raises(AssertionError, match=r"^\[ERROR\] ss only supports stride 1 but \[2, 1\]$"):
        op.write_op_cmd()


def test_folded_slices_reserve_no_scratch(gl, tracker, placeholder, tf):
    op = strided(gl, tracker, placeholder, tf, [4, 5], [1, 0], [3, 2], [1, 1], data=range(20))
    assert op.gen_shape() and op._axis == [0, 1]
    op.prepare_content()
    op.acquire_tmp_size()
    assert op.tmp_size == 0 and list(op.value) == [5, 6, 10, 11]


@pytest.mark.parametrize("inputs, prepared, message", [
    (3, True, r"^\[ERROR\] ss StridedSlice input_ops error: 3 inputs \(x, \S+, \S+\), where StridedSlice reads 4 "
              r"inputs$"),
    (4, False, r"^\[ERROR\] ss StridedSlice input op1 - op3 must be prepared!: its begin '\S+', end '\S+' or "
              r"strides '\S+' is computed when the model runs, not known when it compiles$"),
])
def test_strided_slice_input_checks(gl, tracker, placeholder, tf, inputs, prepared, message):
    op = strided(gl, tracker, placeholder, tf, [4], [0], [2], [1])
    op.input_ops = op.input_ops[:inputs]
    op.input_ops[-1]._is_content_prepared = prepared
    with pytest.raises(AssertionError, match=message):
        op.gen_shape()


def test_slice_waits_for_shapes(gl, tracker, placeholder):
    op = slice_op(gl, tracker, placeholder, [4], [0], [2])
    op.input_ops = [gl.OpsPlaceholder("late", {}, tracker)] + op.input_ops[1:]
    assert op.gen_shape() is False and op.cmd_op == "" and op._axis == []


@pytest.mark.parametrize("cls", ["OpsSlice", "OpsStridedSlice"])
def test_slices_count_nothing(gl, tracker, cls):
    op = getattr(gl, cls)("s", {"begin_mask": None} if False else {}, tracker)
    assert op.get_flops() == 0 and op.get_weights_num() == 0
