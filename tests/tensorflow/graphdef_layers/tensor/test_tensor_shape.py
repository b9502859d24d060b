"""Shape, the aliases Reshape, Squeeze and ExpandDims, and Transpose in its five forms."""
import numpy as np
import pytest


def test_shape_value(gl, tracker, placeholder):
    op = gl.OpsShape("s", {}, tracker)
    op.input_ops = [placeholder("x", [1, 224, 224, 3])]
    assert op.gen_shape() and list(op.value) == [] and op.shape == [] and op.size == 2
    op.prepare_content()
    assert list(op.value) == [1.0, 224.0, 224.0, 3.0] and op.shape == [4] and op.size == 8
    assert op.is_content_prepared and op.is_resident and op.get_flops() == 0
    op.input_ops = op.input_ops * 2
    with pytest.raises(AssertionError, match=r"^\[ERROR\] s Shape input_ops error: 2 inputs \(x, x\), where Shape reads 1 input; "
                                             r"a control input of the node counts as an input$"):
        op.gen_shape()


@pytest.mark.parametrize("shape, target, out", [
    ([2, 3, 4], [-1, 6], [4, 6]), ([2, 3, 4], [4, -1, 3], [4, 2, 3]), ([2, 3, 4], [-1], [24]),
    ([2, 3, 4], [6, 4], [6, 4]), ([2, 3, 4], [2.0, 12.0], [2, 12]), ([1, 1], [], []),
])
def test_reshape_shapes(gl, tracker, placeholder, RefMode, shape, target, out):
    op = gl.OpsReshape("r1", {}, tracker)
    x = placeholder("x", shape)
    x._size = 2 * int(np.prod(shape))
    op.input_ops = [x, placeholder("t", [len(target)], target)]
    assert op.gen_shape() and op.shape == out and op._size == 2 * int(np.prod(out))
    assert op.ref_mode == RefMode.ValueRef and op.ref_addr_offset == 0 and op.size == x.size


@pytest.mark.parametrize("target", [[5, 5], [5, -1], [6, 5], [-1, -1], [-2, 12]])
def test_reshape_size_message(gl, tracker, placeholder, target):
    op = gl.OpsReshape("r1", {}, tracker)
    op.input_ops = [placeholder("x", [2, 3, 4]), placeholder("t", [2], target)]
    with pytest.raises(AssertionError, match=r"^\[ERROR\] r1 Reshape shape size error, in shape: \[2, 3, 4\], "
                                             r"reshape: \[%s\]$" % ", ".join(map(str, target))):
        op.gen_shape()


@pytest.mark.parametrize("dims, out", [([], [2, 3]), ([2, 4], [1, 2, 3, 1]), ([-1], [1, 2, 1, 3, 1]),
                                       ([1], [1, 2, 1, 3, 1, 1])])
def test_squeeze_dims(gl, tracker, placeholder, tf, dims, out):
    with tf.Graph().as_default() as graph:
        tf.squeeze(tf.placeholder(tf.float32, None), axis=dims or None, name="sq")
    attrs = {n.name: n for n in graph.as_graph_def().node}["sq"].attr
    op = gl.OpsSqueeze("sq", attrs, tracker)
    op.input_ops = [placeholder("x", [1, 2, 1, 3, 1, 1])]
    assert op.gen_shape() and op.shape == out


def test_squeeze_without_its_attribute_squeezes_every_unit_dimension(gl, tracker, placeholder, capsys):
    op = gl.OpsSqueeze("sq", {}, tracker)
    assert capsys.readouterr().out == "" and op._squeeze_dims == []
    op.input_ops = [placeholder("x", [1, 2, 1, 3])]
    assert op.gen_shape() and op.shape == [2, 3]


def test_squeeze_dimension_out_of_range_is_refused(gl, tracker, placeholder):
    op = gl.OpsSqueeze("sq", {}, tracker)
    op._squeeze_dims = [4]
    op.input_ops = [placeholder("x", [1, 2, 1, 3])]
    with pytest.raises(AssertionError, match=r"^\[ERROR\] sq Squeeze dimension 4 is out of range for shape "):
        op.gen_shape()


@pytest.mark.parametrize("shape, axis, out", [([2], 0, [1, 2]), ([2], 1, [2, 1]), ([2], -1, [2, 1]),
                                              ([2, 3], -3, [1, 2, 3]), ([2, 3], -1, [2, 3, 1])])
def test_expand_dims(gl, tracker, placeholder, shape, axis, out):
    op = gl.OpsExpandDims("e", {}, tracker)
    op.input_ops = [placeholder("x", shape), placeholder("a", [], [axis])]
    assert op.gen_shape() and op.shape == out


@pytest.mark.parametrize("shape, body, kinds", [
    ([1, 4, 1, 6], lambda tf, x: tf.squeeze(x, [0, 2], name="out"), {"Squeeze"}),
    ([1, 5, 1, 3, 1], lambda tf, x: tf.squeeze(x, name="out"), {"Squeeze"}),
    ([3, 1, 4], lambda tf, x: tf.transpose(tf.squeeze(x, [1]), [1, 0], name="out"), {"Squeeze", "Transpose"}),
    ([4, 6], lambda tf, x: tf.expand_dims(x, 1, name="out"), {"ExpandDims"}),
    ([2, 3, 4], lambda tf, x: tf.transpose(tf.expand_dims(x, -1), [0, 2, 1, 3], name="out"),
     {"ExpandDims", "Transpose"}),
    # the Shape's value, known when compiling, gives the Reshape its target
    ([2, 3, 4], lambda tf, x: tf.reshape(tf.transpose(x, [0, 2, 1]), tf.raw_ops.Shape(input=x), name="out"),
     {"Shape", "Reshape", "Transpose"}),
    ([2, 6], lambda tf, x: tf.expand_dims(tf.reshape(x, tf.raw_ops.Shape(input=tf.transpose(x)), name="r"), 0, name="out"),
     {"Shape", "Reshape", "ExpandDims"}),
])
def test_shape_squeeze_and_expand_dims_compile_to_tensorflows_result(compile_graph, tf_eval, shape, body, kinds):
    x = np.arange(1, np.prod(shape) + 1, dtype=np.float32).reshape(shape)
    driver, ops, out = compile_graph(lambda tf: body(tf, tf.placeholder(tf.float32, shape, name="x")), {"x": x}, ["out"])
    assert kinds <= {op.type for op in driver._ops}
    np.testing.assert_array_equal(out["out"], tf_eval(body, {"x": x}))


def test_alias_chain_hands_a_constant_on(gl, tracker, placeholder):
    c = placeholder("c", [2, 2], [1, 2, 3, 4])
    sq = gl.OpsSqueeze("sq", {}, tracker)
    sq.input_ops = [c]
    r = gl.OpsReshape("r", {}, tracker)
    r.input_ops = [sq, placeholder("t", [1], [4])]
    for op in (sq, r):
        assert op.gen_shape()
        op.prepare_content()
    assert tracker.get_target_op(r) is c and list(r.value) == [1, 2, 3, 4] and r.shape == [4]
    assert r.cmd == [] and r.get_weights_num() == 0


@pytest.mark.parametrize("cls, inputs, prepared, message", [
    ("OpsReshape", 2, False, r"^\[ERROR\] a Reshape input_ops type error!: its shape 't' is computed when the model "
                             r"runs, not known when it compiles$"),
    ("OpsReshape", 1, True, r"^\[ERROR\] a Reshape input_ops error: 1 input \(x\), where Reshape reads 2 inputs$"),
    ("OpsExpandDims", 2, False, r"^\[ERROR\] a ExpandDims input_ops type error!: its axis 't' is computed when the "
                                r"model runs, not known when it compiles$"),
    ("OpsExpandDims", 3, True, r"^\[ERROR\] a ExpandDims input_ops error: 3 inputs \(x, t, x\), where ExpandDims "
                               r"reads 2 inputs; a control input of the node counts as an input$"),
])
def test_alias_input_checks(gl, tracker, placeholder, cls, inputs, prepared, message):
    op = getattr(gl, cls)("a", {}, tracker)
    second = placeholder("t", [1], [0])
    second._is_content_prepared = prepared
    op.input_ops = ([placeholder("x", [2]), second] * 2)[:inputs]
    with pytest.raises(AssertionError, match=message):
        op.gen_shape()


# input shape, perm, form: ("2d", batch, row, col) / ("hwc", row, col, channel) / "alias" / refusal
TRANSPOSES = [
    ([2, 4, 4, 8], [0, 3, 1, 2], ("2d", 2, 16, 8)),
    ([1, 8, 4, 4], [0, 2, 3, 1], ("2d", 1, 8, 16)),
    ([3, 5], [1, 0], ("2d", 1, 3, 5)),
    ([4, 6, 8], [2, 0, 1], ("2d", 1, 24, 8)),
    ([4, 6, 8], [1, 2, 0], ("2d", 1, 4, 48)),
    ([4, 6, 1], [1, 0, 2], ("2d", 1, 4, 6)),
    ([4, 6, 8], [1, 0, 2], ("hwc", 4, 6, 8)),
    ([1, 4, 6, 8], [0, 2, 1, 3], ("hwc", 4, 6, 8)),
    ([1, 5, 7, 3], [1, 0, 2, 3], "alias"),
    ([2, 3], [0, 1], "alias"),
    ([2, 4, 6, 8], [0, 2, 1, 3], r"transpose \[2, 4, 6, 8\] to \[2, 6, 4, 8\] is not supported"),
    ([6, 4, 1, 8], [1, 0, 2, 3], r"transpose \[6, 4, 1, 8\] to \[4, 6, 1, 8\] is not supported"),
    ([2, 3, 4, 5], [1, 0, 3, 2], r"transpose \[2, 3, 4, 5\] to \[3, 2, 5, 4\] is not supported"),
    # one descent, but the blocks are no runs of consecutive axes: no transpose carries it out
    ([2, 3, 4, 5], [1, 3, 0, 2], r"transpose \[2, 3, 4, 5\] to \[3, 5, 2, 4\] is not supported"),
    ([256, 3, 5], [0, 2, 1], r"^\[ERROR\] t Transpose input op0 batch 256 not supported, batch should less than 256$"),
    ([4, 6, 256], [1, 0, 2], r"^\[ERROR\] t Transpose input op0 channel 256 not supported, channel should less than 256$"),
    ([2, 3], [0, 0], r"permutation \[0, 0\] is no permutation of the 2 axes"),
]


@pytest.mark.parametrize("shape, perm, form", TRANSPOSES)
def test_transpose_forms(gl, tracker, placeholder, RefMode, shape, perm, form):
    op = gl.OpsTranspose("t", {}, tracker)
    op.input_ops = [placeholder("x", shape), placeholder("p", [len(perm)], perm)]
    if isinstance(form, str) and form != "alias":
        with pytest.raises(AssertionError, match=form):
            op.gen_shape()
        return
    assert op.gen_shape() and op.shape == [shape[p] for p in perm] and op.cmd_op == "Transpose"
    if form == "alias":
        assert op.ref_mode == RefMode.OptiValueRef and op.ref_addr_offset == 0
    elif form[0] == "2d":
        assert (op._batch, op._row, op._col, op._transpose_hwc_2_whc) == (form[1], form[2], form[3], False)
    else:
        assert (op._batch, op._row, op._col, op._channel, op._transpose_hwc_2_whc) == (1,) + form[1:] + (True,)


@pytest.mark.parametrize("shape, perm", [(s, p) for s, p, f in TRANSPOSES if not isinstance(f, str) or f == "alias"]
                         + [([2, 3, 4], [2, 0, 1])])
def test_transposes_compile_to_tensorflows_result(compile_graph, tf_eval, shape, perm):
    x = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)

    def body(tf, xt):
        return tf.transpose(xt, perm, name="out")
    driver, ops, out = compile_graph(lambda tf: body(tf, tf.placeholder(tf.float32, shape, name="x")), {"x": x}, ["out"])
    np.testing.assert_array_equal(out["out"], tf_eval(body, {"x": x}))


def test_constant_transpose_value(gl, tracker, placeholder):
    op = gl.OpsTranspose("t", {}, tracker)
    op.input_ops = [placeholder("x", [2, 3], [1, 2, 3, 4, 5, 6]),
                    placeholder("p", [2], [1, 0])]
    assert op.gen_shape()
    op.prepare_content()
    assert list(op.value) == [1, 4, 2, 5, 3, 6] and op.size == 12 and (op._batch, op._row, op._col) == (0, 0, 0)
    op.acquire_tmp_size()
    op.write_op_cmd()
    assert op.cmd == [] and op.tmp_size == 0


def test_hwc_transpose_commands_and_scratch(gl, tracker, placeholder, run_operator, transpose_commands):
    from npu_compiler.v122.memory_planner import BASE_DATA_ADDR
    op = gl.OpsTranspose("t", {}, tracker)
    op.input_ops = [placeholder("x", [4, 6, 8]), placeholder("p", [3], [1, 0, 2])]
    assert op.gen_shape()
    x = np.arange(192, dtype=np.float32).reshape(4, 6, 8)
    op.cmd_addr = 0x100
    np.testing.assert_array_equal(run_operator(op, {"x": x}), x.transpose(1, 0, 2))
    assert op.tmp_size == 384 and len(op.cmd) == 21 and op.cmd_type == ["transpose"] * 3
    made = transpose_commands(op)
    assert [(f["batch"], f["total_row"], f["total_col"]) for f in made] == [(1, 24, 8), (8, 4, 6), (1, 8, 24)]
    o, t = BASE_DATA_ADDR | op.data_addr, BASE_DATA_ADDR | op.tmp_addr
    assert [(f["data_addr"], f["out_addr"]) for f in made][1:] == [(o, t), (t, o)]
    # the record keeps the last command's request
    assert {k: op._cmd_attrs[k] for k in ("data_addr", "out_addr", "batch", "total_row", "total_col")} == \
        dict(data_addr=t, out_addr=o, batch=1, total_row=8, total_col=24)


def test_hwc_transpose_command_addresses(gl, tracker, placeholder, host_words):
    from npu_compiler.v122.memory_planner import BASE_CMD_ADDR, BASE_DATA_ADDR
    op = gl.OpsTranspose("t", {}, tracker)
    op.input_ops = [placeholder("x", [4, 6, 8]), placeholder("p", [3], [1, 0, 2])]
    assert op.gen_shape()
    op.acquire_tmp_size()
    op.data_addr, op.tmp_addr, op.cmd_addr, op.input_ops[0].data_addr = 0, 0x400, 0x100, 0x800
    op.write_op_cmd()
    x, o, t = (BASE_DATA_ADDR | a for a in (0x800, 0, 0x400))
    requests = [("Transpose", dict(data_addr=x, out_addr=o, batch=1, total_row=24, total_col=8)),
                ("Transpose", dict(data_addr=o, out_addr=t, batch=8, total_row=4, total_col=6)),
                ("Transpose", dict(data_addr=t, out_addr=o, batch=1, total_row=8, total_col=24))]
    assert (op.cmd_type, op.cmd) == host_words(op, requests)
    assert op._cmd_attrs["cmd_addr"] == BASE_CMD_ADDR | 0x138
    assert op.cmd[21 - 7 + 1] == BASE_CMD_ADDR | 0x154


def test_transpose_beyond_the_command_limit_is_refused(gl, tracker, placeholder):
    op = gl.OpsTranspose("big", {}, tracker)
    op.input_ops = [placeholder("x", [256, 256, 3]), placeholder("p", [3], [1, 0, 2])]
    assert op.gen_shape()
    op.acquire_tmp_size()
    op.data_addr = op.tmp_addr = op.cmd_addr = op.input_ops[0].data_addr = 0
    with pytest.raises(AssertionError, match=r"^\[ERROR\] big Transpose of 65536 x 3 elements exceeds"):
        op.write_op_cmd()
