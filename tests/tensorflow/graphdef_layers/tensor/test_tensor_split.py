"""Split and its port views: shapes, views, values, Copy requests and checks."""
import numpy as np
import pytest

X = np.arange(2 * 6 * 4, dtype=np.float32).reshape(2, 6, 4) - 20


@pytest.mark.parametrize("shape, num, axis", [([2, 6, 4], 2, 0), ([2, 6, 4], 3, 1), ([2, 6, 4], 2, 2),
                                              ([2, 6, 4], 2, -1), ([1, 6, 4], 3, 1), ([2, 6, 1], 2, 1)])
def test_split_compiles_to_tensorflows_result(compile_graph, tf_eval, shape, num, axis):
    x = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    names = ["out%d" % i for i in range(num)]

    def body(tf, xt):
        return [tf.identity(p, name=n) for p, n in zip(tf.split(xt, num, axis), names)]
    driver, ops, out = compile_graph(lambda tf: body(tf, tf.placeholder(tf.float32, shape, name="x")), {"x": x}, names)
    for n, expected in zip(names, tf_eval(body, {"x": x})):
        np.testing.assert_array_equal(out[n], expected)


def split_op(gl, tracker, tf, shape, num, axis, data=None):
    with tf.Graph().as_default() as graph:
        tf.split(tf.placeholder(tf.float32, [12]), num, 0, name="s")
    op = gl.OpsSplit("s", {n.name: n for n in graph.as_graph_def().node}["s"].attr, tracker)
    dim = gl.OpsPlaceholder("dim", {}, tracker)
    dim.gen_shape([])
    dim.value = [axis]
    dim._update_prepared_info()
    src = gl.OpsPlaceholder("x", {}, tracker)
    src.gen_shape(list(shape))
    if data is not None:
        src.value = list(data)
        src._update_prepared_info()
    op.input_ops = [dim, src]
    views = [gl.OpsSubSplit("s" if p == 0 else "s:%d" % p, None, tracker) for p in range(num)]
    for v in views:
        v.input_ops = [op]
    op.output_ops = views
    return op, views


@pytest.mark.parametrize("shape, num, axis, out, alias", [
    ([2, 6], 3, 1, [3, 2, 2], False),
    ([1, 6, 4], 2, 1, [2, 1, 3, 4], True),
    ([2, 6], 2, -1, [2, 2, 3], False),
    ([5, 3], 1, 0, [1, 5, 3], True),
    ([0, 4], 2, 1, [2, 0, 2], True),
])
def test_split_shapes_and_alias(gl, tracker, tf, RefMode, shape, num, axis, out, alias):
    op, _ = split_op(gl, tracker, tf, shape, num, axis)
    assert op.gen_shape() and op.shape == out and op._dim == axis and op.cmd_op == "Copy"
    assert (op.ref_mode == RefMode.OptiValueRef) == alias


@pytest.mark.parametrize("num, axis, message", [
    (0, 1, r"^\[ERROR\] s Split num_split 0 must be at least 1$"),
    (2, 2, r"^\[ERROR\] s Split axis 2 is out of range for data shape \[2, 6\]$"),
    (2, -3, r"^\[ERROR\] s Split axis -3 is out of range for data shape \[2, 6\]$"),
    # parts that do not divide the axis: TensorFlow's import refuses them, as the first generation does
    (4, 1, r"^\[ERROR\] s Split num_split 4 does not divide dimension 6 of axis 1$"),
    (2 ** 31, 1, r"^\[ERROR\] s Split num_split 2147483648 does not divide dimension 6 of axis 1$"),
])
def test_split_refuses_part_counts_and_axes_out_of_range(gl, tracker, tf, num, axis, message):
    op, _ = split_op(gl, tracker, tf, [2, 6], 2, axis)
    op._num_split = num
    with pytest.raises(AssertionError, match=message):
        op.gen_shape()


def test_split_input_checks(gl, tracker, tf):
    op, _ = split_op(gl, tracker, tf, [2, 6], 2, 1)
    op.input_ops[0]._is_content_prepared = False
    with pytest.raises(AssertionError, match=r"^\[ERROR\] s Split input op0 must be prepared!: its axis '\S+' is computed when "
                                             r"the model runs, not known when it compiles$"):
        op.gen_shape()
    op, _ = split_op(gl, tracker, tf, [2, 6], 2, 1)
    op.input_ops[0].value = [1, 1]
    with pytest.raises(AssertionError, match=r"^\[ERROR\] s Split input_ops\[0\] error!: its axis '\S+' holds 2 values, where the "
                                             r"axis of a split is one number$"):
        op.gen_shape()
    op.input_ops = op.input_ops[:1]
    with pytest.raises(AssertionError, match=r"^\[ERROR\] s Split input_ops error: 1 input \(\S+\), where Split reads 2 inputs$"):
        op.gen_shape()


def test_split_and_views_of_a_constant(gl, tracker, tf):
    op, views = split_op(gl, tracker, tf, [2, 6], 3, 1, data=range(12))
    assert op.gen_shape()
    op.prepare_content()
    parts = np.split(np.arange(12).reshape(2, 6), 3, 1)
    assert list(op.value) == np.concatenate([p.ravel() for p in parts]).tolist() and op.is_content_prepared
    for p, v in enumerate(views):
        assert v.gen_shape() and v.shape == [2, 2] and v._size == 8 and v.ref_addr_offset == 8 * p
        v.prepare_content()
        assert list(v.value) == parts[p].ravel().tolist()
    op.write_op_cmd()
    assert op.cmd == []


@pytest.mark.parametrize("shape, num, axis, copy, dcb, dwb, ocb, owb, step_in, step_out", [
    ([2, 6], 3, 1, [1, 2, 2], 6, 1, 2, 1, 4, 8),
    ([2, 6], 3, -1, [1, 2, 2], 6, 1, 2, 1, 4, 8),
    ([2, 6, 4], 3, 1, [2, 2, 4], 4, 6, 4, 2, 16, 32),
])
def test_split_requests(gl, tracker, tf, run_operator, host_words, shape, num, axis, copy, dcb, dwb, ocb, owb, step_in,
                        step_out):
    from npu_compiler.v122.memory_planner import BASE_DATA_ADDR
    op, views = split_op(gl, tracker, tf, shape, num, axis)
    assert op.gen_shape()
    x = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    out = run_operator(op, {"x": x})
    k = axis % len(shape)
    part = shape[k] // num
    parts = [np.take(x, range(p * part, (p + 1) * part), axis=k) for p in range(num)]
    np.testing.assert_array_equal(out, np.stack(parts))
    widths = dict(shape=copy, data_channel_bias_width=dcb, data_width_bias_width=dwb, out_channel_bias_width=ocb,
                  out_width_bias_width=owb)
    requests = [("Copy", dict(widths, data_addr=BASE_DATA_ADDR | (op.input_ops[1].data_addr + step_in * p),
                              out_addr=BASE_DATA_ADDR | (op.data_addr + step_out * p))) for p in range(num)]
    assert (op.cmd_type, op.cmd) == host_words(op, requests)


def test_long_split_rows_fit_the_copy_command(gl, tracker, tf, run_operator):
    op, views = split_op(gl, tracker, tf, [2, 4, 70000], 2, 1)
    assert op.gen_shape()
    x = np.random.default_rng(3).standard_normal([2, 4, 70000]).astype(np.float32)
    np.testing.assert_array_equal(run_operator(op, {"x": x}), np.stack(np.split(x, 2, 1)))


@pytest.mark.parametrize("shape, num, part, offsets", [([6], 3, [2], [0, 4, 8]), ([3], 3, [1], [0, 2, 4])])
def test_sub_split_views(gl, tracker, tf, RefMode, shape, num, part, offsets):
    op, views = split_op(gl, tracker, tf, shape, num, 0)
    assert views[0].gen_shape() is False and tracker.get_target_op(views[0]) is None
    assert op.gen_shape()
    for v, offset in zip(views, offsets):
        assert v.gen_shape() and v.shape == part and v.ref_addr_offset == offset
        assert v.ref_mode == RefMode.OptiValueRef and v.get_flops() == 0 and v.get_weights_num() == 0


def test_sub_split_of_a_port_the_split_lacks_is_refused(gl, tracker, tf):
    op, views = split_op(gl, tracker, tf, [6], 3, 0)
    assert op.gen_shape()
    extra = gl.OpsSubSplit("s:3", None, tracker)
    extra.input_ops = [op]
    with pytest.raises(AssertionError, match=r"^\[ERROR\] s:3 SubSplit reads port 3 of s, which has 3 parts$"):
        extra.gen_shape()
