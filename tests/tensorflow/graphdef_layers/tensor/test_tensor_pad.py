"""Pad (shape, value, fill and copy commands) and SpaceToBatchND / BatchToSpaceND shapes
and their compile around a dilated convolution."""
import numpy as np
import pytest


def pad_op(gl, tracker, placeholder, shape, pads, data=None):
    op = gl.OpsPad("p", {}, tracker)
    op.input_ops = [placeholder("x", shape, data),
                    placeholder("pads", np.shape(pads), pads)]
    return op


@pytest.mark.parametrize("shape, pads", [
    ([5], [[1, 2]]), ([3, 4], [[1, 1], [2, 0]]), ([2, 3, 4], [[0, 1], [1, 0], [2, 2]]),
    ([2, 5, 5, 8], [[0, 0], [1, 1], [1, 1], [0, 0]]), ([1, 5, 5, 8], [[0, 0], [0, 0], [2, 1], [3, 0]]),
    ([2, 3, 4], [[0, 0], [0, 0], [0, 0]]),
])
def test_pads_compile_to_tensorflows_result(compile_graph, tf_eval, shape, pads):
    x = np.arange(1, np.prod(shape) + 1, dtype=np.float32).reshape(shape)

    def body(tf, xt):
        return tf.pad(xt, pads, name="out")
    driver, ops, out = compile_graph(lambda tf: body(tf, tf.placeholder(tf.float32, shape, name="x")), {"x": x}, ["out"])
    np.testing.assert_array_equal(out["out"], tf_eval(body, {"x": x}))


@pytest.mark.parametrize("shape, pads, out, amounts, batch", [
    ([5], [[1, 2]], [8], (0, 0, 0, 0, 1, 2), 1),
    ([3, 4], [[1, 1], [2, 0]], [5, 6], (0, 0, 1, 1, 2, 0), 1),
    ([2, 3, 4], [[0, 1], [1, 0], [2, 2]], [3, 4, 8], (0, 1, 1, 0, 2, 2), 1),
    ([2, 5, 5, 8], [[0, 0], [1, 1], [1, 1], [0, 0]], [2, 7, 7, 8], (1, 1, 1, 1, 0, 0), 2),
    ([1, 1], [[0, 0], [0, 1]], [1, 2], (0, 0, 0, 0, 0, 1), 1),
    ([1, 1, 1, 1, 2], [[0, 0]] * 5, [1, 1, 1, 1, 2], (0,) * 6, 1),
])
def test_pad_shape_and_amounts(gl, tracker, placeholder, shape, pads, out, amounts, batch):
    op = pad_op(gl, tracker, placeholder, shape, pads)
    assert op.gen_shape() and op.shape == out and op._size == 2 * int(np.prod(out))
    got = tuple(getattr(op, "_pad_" + k) for k in ("h0", "h1", "w0", "w1", "c0", "c1"))
    assert got == amounts and op._dim4_batch == batch


@pytest.mark.parametrize("shape, pads, message", [
    ([1], [[0, 0]], r"^\[ERROR\] pad num must > 1$"),
    ([2, 5, 5, 8], [[1, 0], [0, 0], [0, 0], [0, 0]], r"^\[ERROR\] p Pad 4D batch pad not support$"),
    ([2, 5, 5, 8], [[0, 0], [0, 0], [0, 0]], r"^\[ERROR\] p Pad input_ops\[1\] error!: its paddings '[^']+' give 3 "
                                             r"pairs of amounts for data of shape \[2, 5, 5, 8\], where a Pad takes one "
                                             r"pair per dimension$"),
    ([2, 3], [[0, 0, 1], [0, 0, 1]], r"^\[ERROR\] p Pad paddings '[^']+' of shape \[2, 3\] are no table of two amounts per dimension$"),
    ([2, 3], [[0, -1], [0, 0]], r"^\[ERROR\] p Pad paddings \[0, -1, 0, 0\] must not be negative$"),
])
def test_pad_checks(gl, tracker, placeholder, shape, pads, message):
    with pytest.raises(AssertionError, match=message):
        pad_op(gl, tracker, placeholder, shape, pads).gen_shape()


def test_constant_pad_value(gl, tracker, placeholder):
    op = pad_op(gl, tracker, placeholder, [1, 2], [[1, 0], [0, 1]], data=[[1, 2]])
    assert op.gen_shape()
    op.prepare_content()
    assert list(op.value) == [0, 0, 0, 1, 2, 0] and op.is_content_prepared and op._size == 12
    op.write_op_cmd()
    assert op.cmd == []


def test_pad_requests_and_offsets(gl, tracker, placeholder, run_operator, host_words):
    """Data [2, 5, 5, 8] padded by one row and column each side: a fill, then two copies
    whose byte offsets all count 2 bytes per element; the words are the host entry's for
    those requests."""
    from npu_compiler.v122.memory_planner import BASE_DATA_ADDR
    op = pad_op(gl, tracker, placeholder, [2, 5, 5, 8], [[0, 0], [1, 1], [1, 1], [0, 0]])
    assert op.gen_shape()
    x = np.arange(1, 401, dtype=np.float32).reshape(2, 5, 5, 8)
    out = run_operator(op, {"x": x})
    np.testing.assert_array_equal(out, np.pad(x, [[0, 0], [1, 1], [1, 1], [0, 0]]))
    d, o = BASE_DATA_ADDR | op.input_ops[0].data_addr, BASE_DATA_ADDR | op.data_addr
    widths = dict(data_channel_bias_width=8, data_width_bias_width=5, out_channel_bias_width=8, out_width_bias_width=7)
    requests = [("FILL", dict(shape=[2, 7, 7, 8], out_addr=o)),
                ("Copy", dict(shape=[5, 5, 8], data_addr=d, out_addr=o + 128, **widths)),
                ("Copy", dict(shape=[5, 5, 8], data_addr=d + 400, out_addr=o + 7 * 7 * 8 * 2 + 128, **widths))]
    assert (op.cmd_type, op.cmd) == host_words(op, requests)


def test_pad_of_rank_five_writes_nothing_before_refusing(gl, tracker, placeholder):
    op = pad_op(gl, tracker, placeholder, [1, 1, 1, 1, 2], [[0, 0]] * 4 + [[1, 0]])
    assert op.gen_shape()
    op.data_addr = op.cmd_addr = op.input_ops[0].data_addr = 0
    with pytest.raises(AssertionError, match=r"^\[ERROR\] Pad input shape len > 4 not supported$"):
        op.write_op_cmd()
    assert op.cmd == [] and op.cmd_type == []


def helper(gl, tracker, placeholder, cls, shape, block, pads, data_known=False):
    op = getattr(gl, cls)("b", {}, tracker)
    op.input_ops = [placeholder("x", shape, np.zeros(shape) if data_known else None),
                    placeholder("block", [len(block)], block),
                    placeholder("pads", np.shape(pads), pads)]
    return op


@pytest.mark.parametrize("cls, shape, block, pads, out", [
    ("OpsSpaceToBatchND", [1, 30, 30, 8], [2, 2], [[2, 2], [2, 2]], [4, 17, 17, 8]),
    ("OpsSpaceToBatchND", [1, 31, 30, 8], [2], [[0, 0]], [2, 15, 30, 8]),
    ("OpsBatchToSpaceND", [4, 15, 15, 8], [2, 2], [[0, 0], [0, 0]], [1, 30, 30, 8]),
    ("OpsBatchToSpaceND", [4, 15, 15, 8], [2, 2], [[0, 1], [0, 1]], [1, 29, 29, 8]),
])
def test_space_batch_shapes(gl, tracker, placeholder, cls, shape, block, pads, out):
    op = helper(gl, tracker, placeholder, cls, shape, block, pads)
    assert op.gen_shape() and op.shape == out and op._size == 2 * int(np.prod(out))
    assert op.input_ops[0].shape == shape
    op.prepare_content()
    assert not op.is_content_prepared


@pytest.mark.parametrize("cls, shape, block, pads, message", [
    ("OpsBatchToSpaceND", [2, 15, 15, 8], [2, 2], [[0, 0], [0, 0]], "batch 2 is not divisible by the block product 4"),
    ("OpsBatchToSpaceND", [4, 15, 15, 8], [0, 2], [[0, 0], [0, 0]], r"block shape \[0, 2\] holds an entry below 1"),
    ("OpsSpaceToBatchND", [1, 30, 30, 8], [2, 0], [[0, 0], [0, 0]], r"block shape \[2, 0\] holds an entry below 1"),
    ("OpsSpaceToBatchND", [1, 30], [2, 2], [[0, 0], [0, 0]], r"block shape \[2, 2\] does not fit data shape \[1, 30\]"),
    ("OpsSpaceToBatchND", [1, 30, 30, 8], [2, 2], [[0, 0], [0, 0], [0, 0]],
     "block_shape op or paddings op shape error!"),
])
def test_space_batch_refusals(gl, tracker, placeholder, cls, shape, block, pads, message):
    with pytest.raises(AssertionError, match=r"^\[ERROR\] b %s %s" % (cls[3:], message)):
        helper(gl, tracker, placeholder, cls, shape, block, pads).gen_shape()


def test_space_batch_of_a_constant_is_refused(gl, tracker, placeholder):
    op = helper(gl, tracker, placeholder, "OpsSpaceToBatchND", [1, 4, 4, 1], [2, 2], [[0, 0], [0, 0]], data_known=True)
    assert op.gen_shape()
    with pytest.raises(AssertionError, match=r"^\[ERROR\] b SpaceToBatchND of a constant cannot be evaluated"):
        op.prepare_content()


@pytest.mark.parametrize("shape, block, paddings, crops, kernel, padding", [
    ([1, 13, 11, 3], [2, 2], [[2, 3], [2, 3]], [[0, 1], [0, 1]], 3, b"SAME"),   # as tf.nn.convolution writes it
    ([1, 13, 11, 3], [2, 2], [[0, 1], [0, 1]], [[0, 1], [0, 1]], 3, b"VALID"),
    ([2, 12, 12, 2], [3, 2], [[3, 3], [2, 2]], [[0, 0], [0, 0]], 3, b"SAME"),   # unequal blocks, two items
    ([1, 12, 10, 4], [2, 2], [[5, 5], [5, 5]], [[1, 1], [1, 1]], 5, b"SAME"),   # zeros net of the crops
    ([1, 9, 9, 2], [2, 2], [[0, 1], [0, 1]], [[0, 1], [0, 1]], 1, b"VALID"),   # a 1x1 window
])
def test_space_batch_around_a_dilated_convolution_compile(compile_driver, tf, shape, block, paddings, crops, kernel,
                                                          padding):
    """SpaceToBatchND -> VALID Conv2D -> BatchToSpaceND compiles as one Conv2D dilated by the
    block, under the BatchToSpaceND's name; that convolution, computed by TensorFlow from
    the compiled operator's filter and settings, gives the chain's result."""
    rng = np.random.default_rng(sum(shape) + kernel)
    w = rng.standard_normal((kernel, kernel, shape[3], 4)).astype(np.float32)
    x = rng.standard_normal(shape).astype(np.float32)

    def body(tf, xt):
        s2b = tf.space_to_batch_nd(xt, block, paddings, name="s2b")
        conv = tf.nn.conv2d(s2b, tf.constant(w, name="w"), [1, 1, 1, 1], "VALID", name="conv")
        return tf.batch_to_space_nd(conv, block, crops, name="out")
    driver, _ = compile_driver(lambda tf: body(tf, tf.placeholder(tf.float32, shape, name="x")), {"x": shape}, ["out"])
    assert not {"SpaceToBatchND", "BatchToSpaceND"} & {op.type for op in driver._ops}
    conv = next(op for op in driver._ops if op.type == "Conv2D")
    assert conv.name == "out" and conv._padding == padding and list(conv._dilations) == [1, block[0], block[1], 1]
    assert len(conv.cmd) > 0

    with tf.Graph().as_default(), tf.Session() as sess:
        xt = tf.placeholder(tf.float32, shape)
        want = sess.run(body(tf, xt), {xt: x})
        weights = np.asarray(list(conv.input_ops[1].value), np.float32).reshape(conv.input_ops[1].shape)
        got = sess.run(tf.nn.conv2d(x, weights, list(conv._strides), conv._padding.decode(),
                                    dilations=list(conv._dilations)))
    assert conv.shape == list(want.shape)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


def test_space_batch_alone_is_refused(compile_driver):
    """Without the convolution between them the pair writes no commands: the compile stops
    with the operator's message."""
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 8, 8, 2], name="x")
        tf.batch_to_space_nd(tf.space_to_batch_nd(x, [2, 2], [[0, 0], [0, 0]]) * 2.0, [2, 2], [[0, 0], [0, 0]],
                             name="out")
    with pytest.raises(NotImplementedError, match=r"^\[ERROR\] \S+ SpaceToBatchND not supported: "):
        compile_driver(build, {"x": [1, 8, 8, 2]}, ["out"])
