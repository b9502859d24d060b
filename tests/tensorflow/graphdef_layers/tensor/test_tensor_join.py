"""Concat, ConcatV2 and Pack: shapes and values against TensorFlow, the Copy requests,
long rows cut to fit the copy command, and the checks."""
import numpy as np
import pytest

RNG = np.random.default_rng(7)


def data(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


# (x shape, other constant shape, axis) for concat([x, const, x], axis)
CONCATS = [
    ([2, 3, 4, 5], [1, 3, 4, 5], 0),
    ([2, 3, 4, 5], [2, 2, 4, 5], 1),
    ([2, 3, 4, 5], [2, 3, 1, 5], -2),
    ([2, 3, 4, 5], [2, 3, 4, 7], 3),
    ([6], [3], 0),
]


@pytest.mark.parametrize("shape, other, axis", CONCATS)
def test_concat_compiles_to_tensorflows_result(compile_graph, tf_eval, shape, other, axis):
    x, c = data(*shape), data(*other)

    def body(tf, xt):
        return tf.concat([xt, tf.constant(c), xt], axis, name="out")
    driver, ops, out = compile_graph(lambda tf: body(tf, tf.placeholder(tf.float32, shape, name="x")), {"x": x}, ["out"])
    expected = tf_eval(body, {"x": x})
    assert ops["out"].shape == list(expected.shape)
    np.testing.assert_array_equal(out["out"], expected)


# Joins with an input that holds nothing, of x [2, 3]: the others land where TensorFlow puts them.
EMPTY_JOINS = {
    "first, rows": lambda tf, x: tf.concat([tf.zeros([0, 3]), x], 0, name="out"),
    "middle, columns": lambda tf, x: tf.concat([x, tf.zeros([2, 0]), x], 1, name="out"),
    "last, Concat": lambda tf, x: tf.raw_ops.Concat(concat_dim=0, values=[x, tf.zeros([0, 3])], name="out"),
}


@pytest.mark.parametrize("case", EMPTY_JOINS)
def test_joins_with_an_empty_input_match_tensorflow(compile_graph, tf_eval, case):
    x = data(2, 3)
    body = EMPTY_JOINS[case]
    driver, ops, out = compile_graph(lambda tf: body(tf, tf.placeholder(tf.float32, [2, 3], name="x")), {"x": x},
                                     ["out"])
    np.testing.assert_array_equal(out["out"], tf_eval(body, {"x": x}))


@pytest.mark.parametrize("cls, shapes, axis", [
    ("OpsConcatV2", [[0, 3], [2, 3], [0, 3]], 0),
    ("OpsConcatV2", [[2, 0, 4], [2, 3, 4]], 1),
    ("OpsPack", [[0, 3], [0, 3]], 1),
])
def test_empty_inputs_write_nothing(gl, tracker, tf, run_operator, copy_commands, cls, shapes, axis):
    ins = placeholders(gl, tracker, *shapes)
    values = {p.name: data(*s) for p, s in zip(ins, shapes)}
    with tf.Graph().as_default() as graph:
        tf.stack([tf.placeholder(tf.float32, [1])] * 2, axis=0, name="p")
    op = getattr(gl, cls)("j", {n.name: n.attr for n in graph.as_graph_def().node}["p"], tracker)
    if cls == "OpsPack":
        op._axis = axis
        op.input_ops = ins
        expected = np.stack(list(values.values()), axis)
    else:
        op.input_ops = ins + [axis_const(gl, tracker, axis)]
        expected = np.concatenate(list(values.values()), axis)
    assert op.gen_shape() and op.shape == list(expected.shape)
    out = run_operator(op, values)
    np.testing.assert_array_equal(out, expected)
    written = sum(f["height"] * f["width"] * f["channel"] for f in copy_commands(op))
    assert written == expected.size  # every element once, none past the output


@pytest.mark.parametrize("shape, axis", [([2, 3, 4], 0), ([2, 3, 4], 1), ([2, 3, 4], 2), ([2, 3, 4], 3), ([2, 3, 4], -1),
                                         ([5], 1)])
def test_pack_compiles_to_tensorflows_result(compile_graph, tf_eval, shape, axis):
    x, c = data(*shape), data(*shape)

    def body(tf, xt):
        return tf.stack([xt, tf.constant(c), xt], axis, name="out")
    driver, ops, out = compile_graph(lambda tf: body(tf, tf.placeholder(tf.float32, shape, name="x")), {"x": x}, ["out"])
    expected = tf_eval(body, {"x": x})
    assert ops["out"].shape == list(expected.shape)
    np.testing.assert_array_equal(out["out"], expected)


@pytest.mark.parametrize("cls, axis", [("OpsConcat", 0), ("OpsConcat", 1), ("OpsConcatV2", 0), ("OpsConcatV2", -1),
                                       ("OpsPack", 0), ("OpsPack", 1), ("OpsPack", 2)])
def test_constant_joins_take_their_value_at_compile_time(wire, tf, cls, axis):
    t1 = np.array([[1, 2, 3], [4, 5, 6]], np.float32)
    t2 = np.array([[7, 8, 9], [10, 11, 12]], np.float32)

    def build(tf, a, b, *axis_input):
        if cls == "OpsPack":
            return tf.stack([a, b], axis, name="op")
        return tf.concat([a, b], axis, name="op")
    op, _ = wire(cls, [("a", t1), ("b", t2)] + ([] if cls == "OpsPack" else [("axis", np.array(axis, np.int32))]),
                 build)
    if cls == "OpsConcat":
        op.input_ops = [op.input_ops[2], op.input_ops[0], op.input_ops[1]]
    assert op.gen_shape()
    op.prepare_content()
    expected = (np.stack if cls == "OpsPack" else np.concatenate)([t1, t2], axis)
    assert op.shape == list(expected.shape) and op.is_content_prepared and op.is_resident
    assert list(op.value) == expected.ravel().tolist() and op.size == 24
    op.write_op_cmd()
    assert op.cmd == [] and op.cmd_type == []


def placeholders(gl, tracker, *shapes):
    ops = []
    for i, s in enumerate(shapes):
        p = gl.OpsPlaceholder("p%d" % i, {}, tracker)
        p.gen_shape(list(s))
        p.data_addr = 0x100 * (i + 1)
        ops.append(p)
    return ops


def axis_const(gl, tracker, value):
    c = gl.OpsPlaceholder("axis", {}, tracker)
    c.gen_shape([])
    c.value = [value]
    c._update_prepared_info()
    return c


@pytest.mark.parametrize("shapes, axis, out, requests", [
    # (shape, data_channel, out_channel, output byte offset) per request
    ([[2, 3], [2, 5]], 1, [2, 8], [([1, 2, 3], 3, 8, 0), ([1, 2, 5], 5, 8, 6)]),
    ([[2, 3], [4, 3]], 0, [6, 3], [([1, 1, 6], 6, 18, 0), ([1, 1, 12], 12, 18, 12)]),
    ([[2, 3, 4], [2, 3, 6]], -1, [2, 3, 10], [([1, 6, 4], 4, 10, 0), ([1, 6, 6], 6, 10, 8)]),
    ([[2, 3]], 1, [2, 3], [([1, 2, 3], 3, 3, 0)]),
])
def test_concat_requests(gl, tracker, host_words, shapes, axis, out, requests):
    from npu_compiler.v122.memory_planner import BASE_DATA_ADDR, BASE_DATA_IN_ADDR
    data_ops = placeholders(gl, tracker, *shapes)
    for p in data_ops:
        p.io_type = "in"
    op = gl.OpsConcatV2("c", {}, tracker)
    op.input_ops = data_ops + [axis_const(gl, tracker, axis)]
    assert op.gen_shape() and op.shape == out and op._size == 2 * int(np.prod(out))
    op.data_addr, op.cmd_addr = 0x40, 0x200
    op.write_op_cmd()
    expected = [("Copy", dict(shape=shape, data_channel_bias_width=dcb, out_channel_bias_width=ocb,
                              data_width_bias_width=1, out_width_bias_width=1,
                              data_addr=BASE_DATA_IN_ADDR | src.data_addr, out_addr=BASE_DATA_ADDR | (0x40 + offset)))
                for (shape, dcb, ocb, offset), src in zip(requests, data_ops)]
    assert (op.cmd_type, op.cmd) == host_words(op, expected)
    assert op.cmd_type == ["op"] * len(requests) and len(op.cmd) == 17 * len(requests)


def test_concat_axis_and_shape_checks(gl, tracker):
    def concat(shapes, axis, cls="OpsConcatV2", axis_values=None):
        op = getattr(gl, cls)("c", {}, tracker)
        a = axis_const(gl, tracker, axis)
        if axis_values is not None:
            a.value = axis_values
        ins = placeholders(gl, tracker, *shapes)
        op.input_ops = [a] + ins if cls == "OpsConcat" else ins + [a]
        return op
    with pytest.raises(AssertionError, match=r"^\[ERROR\] Concat c shape error, axis: 1, data shape \[2, 3\]! Its inputs \(.*\) must "
                                             r"have one rank and agree in every dimension but axis 1\.$"):
        concat([[2, 3], [4, 5]], 1).gen_shape()
    with pytest.raises(AssertionError, match=r"^\[ERROR\] Concat c shape2 error, axis: 1, data shape \[2, 3, 4\]! Its inputs \(.*\) "
                                             r"must have one rank and agree in every dimension but axis 1\.$"):
        concat([[2, 3, 4], [2, 5, 5]], 1).gen_shape()
    with pytest.raises(AssertionError, match=r"^\[ERROR\] Concat c axis 2 is out of range for data shape \[2, 3\]!$"):
        concat([[2, 3], [2, 3]], 2).gen_shape()
    with pytest.raises(AssertionError, match=r"^\[ERROR\] c Concat input_ops\[0\] error!: its axis '\S+' holds 2 values, where "
                                             r"the axis of a join is one number$"):
        concat([[2, 3]], 0, "OpsConcat", [0, 1]).gen_shape()
    op = gl.OpsConcat("c", {}, tracker)
    op.input_ops = [axis_const(gl, tracker, 0)]
    with pytest.raises(AssertionError, match=r"^\[ERROR\] c Concat input_ops error: 1 input \(\S+\), where Concat reads at least "
                                             r"2 inputs$"):
        op.gen_shape()
    op = concat([[2, 3]], 0, "OpsConcat")
    op.input_ops[0]._is_content_prepared = False
    with pytest.raises(AssertionError, match=r"^\[ERROR\] c Concat input op0 must be prepared: its axis '[^']+' is computed when "
                       r"the model runs, not known when it compiles$"):
        op.gen_shape()


def test_join_waits_for_shapes(gl, tracker):
    op = gl.OpsConcatV2("c", {}, tracker)
    late = gl.OpsPlaceholder("late", {}, tracker)
    op.input_ops = placeholders(gl, tracker, [2, 3]) + [late, axis_const(gl, tracker, 0)]
    assert op.gen_shape() is False and op.shape is None and op._axis is None


@pytest.mark.parametrize("shapes, axis, shape, message", [
    ([[2, 5]] * 3, 0, [3, 2, 5], None),
    ([[2, 5]] * 3, 1, [2, 3, 5], None),
    ([[2, 5]] * 3, -1, [2, 5, 3], None),
    ([[2, 5]] * 3, -3, [3, 2, 5], None),
    ([[]] * 2, -1, [2], None),
    ([[4]], 0, [1, 4], None),
    ([[]] * 2, 1, None, r"^\[BUG\] Pack scalar dim error$"),
    ([[2, 5]] * 2, 3, None, r"^\[ERROR\] p Pack axis 3 is out of range for inputs of rank 2!$"),
    ([[2, 5], [2, 4]], 0, None, r"^\[ERROR\] p Pack input 1 shape \[2, 4\] differs from input 0 shape \[2, 5\]!$"),
    ([], 0, None, r"^\[ERROR\] p Pack input_ops error: 0 inputs, where Pack reads at least 1 input$"),
])
def test_pack_shapes_and_checks(gl, tracker, tf, shapes, axis, shape, message):
    with tf.Graph().as_default() as graph:
        tf.stack([tf.placeholder(tf.float32, [1])] * 2, axis=0, name="p")
    attrs = {n.name: n.attr for n in graph.as_graph_def().node}["p"]
    op = gl.OpsPack("p", attrs, tracker)
    op._axis = axis
    op.input_ops = placeholders(gl, tracker, *shapes)
    if message:
        with pytest.raises(AssertionError, match=message):
            op.gen_shape()
        return
    assert op.gen_shape() and op.shape == shape and op._size == 2 * int(np.prod(shape))


def test_pack_without_axis_is_reported_and_refused(gl, tracker, capsys):
    op = gl.OpsPack("p", {}, tracker)
    assert capsys.readouterr().out.startswith("parse error: ") and op._axis is None
    op.input_ops = placeholders(gl, tracker, [2])
    with pytest.raises(AssertionError, match=r"^\[ERROR\] p Pack has no readable axis attribute$"):
        op.gen_shape()


def test_two_large_maps_along_a_non_last_axis_compile(compile_graph, tf_eval):
    x, c = data(1, 64, 64, 32), data(1, 64, 64, 32)

    def body(tf, xt):
        return tf.concat([xt, tf.constant(c)], 1, name="out")
    driver, ops, out = compile_graph(lambda tf: body(tf, tf.placeholder(tf.float32, x.shape, name="x")), {"x": x},
                                     ["out"])
    np.testing.assert_array_equal(out["out"], tf_eval(body, {"x": x}))


@pytest.mark.parametrize("shapes, axis", [
    ([[1, 64, 64, 32]] * 2, 1),
    ([[1, 64, 64, 32]] * 2, 0),
    ([[3, 200, 400], [3, 100, 400]], 1),
    ([[2, 70001], [2, 3]], 1),
    ([[3, 65537], [3, 65537]], 1),
    ([[2, 3, 40000], [2, 1, 40000]], 1),
    ([[5000, 3], [5000, 2]], 1),
])
def test_long_rows_are_cut_to_fit_the_copy_command(gl, tracker, run_operator, copy_commands, shapes, axis):
    """Rows longer than a channel stride can hold (65535 elements), also of a prime length,
    and more rows than one command takes, become copies whose every value fits its field and
    that still put every element, once, where numpy's concatenation does."""
    ins = placeholders(gl, tracker, *shapes)
    op = gl.OpsConcatV2("c", {}, tracker)
    op.input_ops = ins + [axis_const(gl, tracker, axis)]
    assert op.gen_shape()
    values = {p.name: data(*s) for p, s in zip(ins, shapes)}
    out = run_operator(op, values)
    np.testing.assert_array_equal(out, np.concatenate([values[p.name] for p in ins], axis))
    assert sum(f["height"] * f["width"] * f["channel"] for f in copy_commands(op)) == out.size


@pytest.mark.parametrize("cls", ["OpsConcat", "OpsConcatV2", "OpsPack"])
def test_joins_count_nothing(gl, tracker, cls):
    op = getattr(gl, cls)("j", {}, tracker)
    assert op.get_flops() == 0 and op.get_weights_num() == 0
