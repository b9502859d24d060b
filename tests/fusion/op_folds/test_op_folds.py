"""The d180 fold list: bias-add folds, dilated-convolution folds and the batch-norm fold,
on operators built from TensorFlow graphs."""
import numpy as np
import pytest

RNG = np.random.default_rng(11)


def by_name(ops):
    return {op.name: op for op in ops}


def values_of(op):
    return np.asarray(list(op.value), dtype=np.float64).reshape(op.shape)


def test_fold_list_and_base(of):
    assert [c.__name__ for c in of.fold_class_list] == [
        "FoldMatMulBiasAdd", "FoldConv2DBiasAdd", "FoldDepthwiseConv2dBiasAdd", "FoldConv2dDilation",
        "FoldDepthwiseConv2dDilation", "FoldFusedBatchNorm", "FoldFusedSubSelu"]
    with pytest.raises(NotImplementedError, match="replace_func not implemented"):
        of.FoldBase.replace_func([], None, None)


# ---- bias-add folds ----

def matmul_chain(constant_weights):
    w = RNG.standard_normal((6, 5)).astype(np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, [2, 6], name="x")
        weights = tf.constant(w, name="w") if constant_weights else tf.placeholder(tf.float32, [6, 5], name="w")
        tf.nn.bias_add(tf.matmul(x, weights, name="mm"), tf.constant(np.arange(5, dtype=np.float32), name="b"),
                       name="bias_add")
    return build


def test_matmul_bias_add_folds(of, graph_ops, tracker):
    ops, graph = graph_ops(matmul_chain(True), ["bias_add"])
    names = by_name(ops)
    names["bias_add"].format = "int16"
    fused = of.FoldMatMulBiasAdd.replace_func(ops, names["bias_add"], tracker)
    assert fused.type == "MatMulBiasAdd" and fused.name == "bias_add" and fused.format == "int16"
    assert list(fused.input_ops) == [names["x"], names["w"], names["b"]]
    assert fused.inner_ops == [names["mm"]] and fused.inner_ops[0].name == "mm"
    assert "mm" not in by_name(ops) and "bias_add" not in [o.name for o in ops if o is not fused]
    assert ops.index(fused) > max(ops.index(names[n]) for n in ("x", "w", "b"))


def test_matmul_with_run_time_weights_is_not_folded(of, graph_ops, tracker, gl):
    ops, graph = graph_ops(matmul_chain(False), ["bias_add"])
    snapshot = list(ops)
    uid = gl.OpsBase.UID
    assert of.FoldMatMulBiasAdd.replace_func(ops, by_name(ops)["bias_add"], tracker) is None
    assert ops == snapshot and gl.OpsBase.UID == uid


def test_conv_with_a_second_reader_is_not_folded(of, graph_ops, tracker, gl):
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 6, 6, 4], name="x")
        conv = tf.nn.conv2d(x, tf.constant(RNG.standard_normal((3, 3, 4, 8)).astype(np.float32), name="w"),
                            [1, 1, 1, 1], "SAME", name="conv")
        tf.nn.bias_add(conv, tf.constant(np.ones(8, np.float32), name="b"), name="bias_add")
        tf.sigmoid(conv, name="other")
    ops, graph = graph_ops(build, ["bias_add", "other"])
    snapshot = [(op, list(op.input_ops), list(op.output_ops)) for op in ops]
    uid = gl.OpsBase.UID
    assert of.FoldConv2DBiasAdd.replace_func(ops, by_name(ops)["bias_add"], tracker) is None
    assert [(op, list(op.input_ops), list(op.output_ops)) for op in ops] == snapshot and gl.OpsBase.UID == uid


# ---- dilated convolutions ----

def atrous(out_padding, rate=(2, 2), depthwise=False, extra_block_reader=False):
    channels = 3
    w = RNG.standard_normal((3, 3, channels, 1 if depthwise else 4)).astype(np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, [1, 32, 32, channels], name="x")
        if depthwise:
            y = tf.nn.depthwise_conv2d(x, tf.constant(w, name="w"), [1, 1, 1, 1], out_padding, rate=list(rate))
        else:
            y = tf.nn.convolution(x, tf.constant(w, name="w"), out_padding, dilation_rate=list(rate))
        tf.identity(y, name="out")
    return build, w


def chain_names(ops):
    kinds = {op.type: op for op in ops}
    return kinds["SpaceToBatchND"], kinds["BatchToSpaceND"]


@pytest.mark.parametrize("padding, out_hw, rate", [
    ("SAME", 32, (2, 2)),
    ("VALID", 28, (2, 2)),
    ("SAME", 32, (2, 4)),
])
def test_dilated_convolution_folds_and_keeps_results(of, graph_ops, tracker, tf, tf_eval, padding, out_hw, rate):
    build, w = atrous(padding, rate)
    ops, graph = graph_ops(build, ["out"])
    s2b, b2s = chain_names(ops)
    conv = next(op for op in ops if op.type == "Conv2D")
    x, weights = by_name(ops)["x"], by_name(ops)["w"]
    fused = of.FoldConv2dDilation.replace_func(ops, b2s, tracker)
    assert fused.type == "Conv2D" and fused.name == b2s.name
    assert list(fused.input_ops) == [x, weights] and fused.output_ops == [by_name(ops)["out"]]
    assert fused._padding == padding.encode() and list(fused._dilations) == [1, rate[0], rate[1], 1]
    assert fused.shape == [1, out_hw, out_hw, 4]
    assert not {"SpaceToBatchND", "BatchToSpaceND"} & {op.type for op in ops} and conv not in ops
    # The new convolution stands behind its own filter and before its consumer.
    assert ops.index(weights) < ops.index(fused) < ops.index(by_name(ops)["out"])
    assert fused in x.output_ops and fused in weights.output_ops and s2b not in x.output_ops
    X = RNG.standard_normal((1, 32, 32, 3)).astype(np.float32)
    with tf.Graph().as_default(), tf.Session() as sess:
        folded = sess.run(tf.nn.conv2d(X, w, list(fused._strides), fused._padding.decode(),
                                       dilations=list(fused._dilations)))
    np.testing.assert_allclose(folded, tf_eval(graph, "out", {"x": X}), rtol=1e-4, atol=1e-4)


def test_depthwise_dilation_takes_the_whole_chain(of, graph_ops, tracker):
    """The dilated depthwise convolution takes the BatchToSpaceND's place too: left behind,
    it would gather a batch of one into blocks of four."""
    build, w = atrous("VALID", depthwise=True)
    ops, graph = graph_ops(build, ["out"])
    s2b, b2s = chain_names(ops)
    ds = next(op for op in ops if op.type == "DepthwiseConv2dNative")
    fused = of.FoldDepthwiseConv2dDilation.replace_func(ops, b2s, tracker)
    assert fused.type == "DepthwiseConv2dNative" and fused.name == b2s.name
    assert list(fused._dilations) == [1, 2, 2, 1] and fused._padding == b"VALID"
    assert not {s2b, ds, b2s} & set(ops) and fused.output_ops == [by_name(ops)["out"]]
    assert ops.index(fused) < ops.index(by_name(ops)["out"])


@pytest.mark.parametrize("fold, padding", [("FoldConv2dDilation", "SAME"), ("FoldConv2dDilation", "VALID"),
                                           ("FoldDepthwiseConv2dDilation", "VALID")])
def test_dilation_fold_steps_build_then_splice(of, graph_ops, tracker, tf, tf_eval, fold, padding):
    depthwise = fold == "FoldDepthwiseConv2dDilation"
    build, w = atrous(padding, depthwise=depthwise)
    ops, graph = graph_ops(build, ["out"])
    s2b, b2s = chain_names(ops)
    x, weights = by_name(ops)["x"], by_name(ops)["w"]
    listed, readers = list(ops), list(x.output_ops)
    fused = getattr(of, fold)._gen_fused_op_func(b2s, tracker)
    # built with its links, dilation and padding; nothing outside it changed
    assert list(ops) == listed and list(x.output_ops) == readers
    assert fused.name == b2s.name and list(fused.input_ops) == [x, weights] and fused.output_ops == b2s.output_ops
    assert list(fused._dilations) == [1, 2, 2, 1] and fused._padding == padding.encode()
    assert fused.gen_shape()
    assert getattr(of, fold)._replace_ops_func(ops, b2s, fused) is None
    assert not {"SpaceToBatchND", "BatchToSpaceND"} & {op.type for op in ops}
    assert ops.index(weights) < ops.index(fused) < ops.index(by_name(ops)["out"]) and fused in x.output_ops
    X = RNG.standard_normal((1, 32, 32, 3)).astype(np.float32)
    conv = tf.nn.depthwise_conv2d if depthwise else tf.nn.conv2d
    with tf.Graph().as_default(), tf.Session() as sess:
        folded = sess.run(conv(X, w, list(fused._strides), fused._padding.decode(), dilations=list(fused._dilations)[1:3]))
    expected = tf_eval(graph, "out", {"x": X})
    assert list(folded.shape) == fused.shape == list(expected.shape)
    np.testing.assert_allclose(folded, expected, rtol=1e-4, atol=1e-4)


def test_dilation_chain_with_a_shared_scatter_is_not_folded(of, graph_ops, tracker):
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 32, 32, 3], name="x")
        s2b = tf.space_to_batch_nd(x, [2, 2], [[2, 2], [2, 2]], name="s2b")
        conv = tf.nn.conv2d(s2b, tf.constant(np.ones((3, 3, 3, 4), np.float32), name="w"), [1, 1, 1, 1], "VALID",
                            name="conv")
        tf.batch_to_space_nd(conv, [2, 2], [[0, 0], [0, 0]], name="b2s")
        tf.identity(s2b, name="other")
    ops, graph = graph_ops(build, ["b2s", "other"])
    snapshot = list(ops)
    assert of.FoldConv2dDilation.replace_func(ops, by_name(ops)["b2s"], tracker) is None
    assert ops == snapshot


def test_dilation_chain_that_is_no_same_or_valid_convolution_is_not_folded(of, graph_ops, tracker, gl):
    """One zero on each side of a 3-tap window dilated by 2: the chain is neither SAME
    (two zeros each side) nor VALID, so no dilated convolution replaces it."""
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 10, 10, 3], name="x")
        s2b = tf.space_to_batch_nd(x, [2, 2], [[1, 1], [1, 1]], name="s2b")
        conv = tf.nn.conv2d(s2b, tf.constant(np.ones((3, 3, 3, 4), np.float32), name="w"), [1, 1, 1, 1], "VALID",
                            name="conv")
        tf.batch_to_space_nd(conv, [2, 2], [[0, 0], [0, 0]], name="b2s")
    ops, graph = graph_ops(build, ["b2s"])
    snapshot, uid = list(ops), gl.OpsBase.UID
    assert of.FoldConv2dDilation.replace_func(ops, by_name(ops)["b2s"], tracker) is None
    assert ops == snapshot and gl.OpsBase.UID == uid


# ---- every fold against TensorFlow ----

def folded_result(tf, op, x):
    """What the folded operator computes, by TensorFlow from its inputs and settings."""
    data, weights, *bias = op.input_ops
    w = values_of(weights).astype(np.float32)
    with tf.Graph().as_default(), tf.Session() as sess:
        if op.type.startswith("MatMul"):
            y = tf.matmul(x, w)
        else:
            kw = dict(strides=list(op._strides), padding=op._padding.decode(), dilations=list(op._dilations))
            if op.type.startswith("Depthwise"):
                y = tf.nn.depthwise_conv2d(x, w, kw["strides"], kw["padding"], dilations=kw["dilations"][1:3])
            else:
                y = tf.nn.conv2d(x, w, **kw)
        if bias:
            y = tf.nn.bias_add(y, np.asarray(list(bias[0].value), np.float32))
        return sess.run(y)


def conv_bias_chain(depthwise, padding):
    w = RNG.standard_normal((3, 3, 4, 2 if depthwise else 6)).astype(np.float32)
    b = RNG.standard_normal(8 if depthwise else 6).astype(np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, [1, 7, 9, 4], name="x")
        if depthwise:
            y = tf.nn.depthwise_conv2d(x, tf.constant(w, name="w"), [1, 1, 1, 1], padding, name="conv")
        else:
            y = tf.nn.conv2d(x, tf.constant(w, name="w"), [1, 2, 2, 1], padding, name="conv")
        tf.identity(tf.nn.bias_add(y, tf.constant(b, name="b"), name="bias_add"), name="out")
    return build, (1, 7, 9, 4)


def dilated_chain(depthwise, padding, rate):
    build, _ = atrous(padding, rate, depthwise=depthwise)
    return build, (1, 32, 32, 3)


@pytest.mark.parametrize("fold, build_shape, match, fused_type, absorbed", [
    ("FoldMatMulBiasAdd", (matmul_chain(True), (2, 6)), "bias_add", "MatMulBiasAdd", {"mm", "bias_add"}),
    ("FoldConv2DBiasAdd", conv_bias_chain(False, "SAME"), "bias_add", "Conv2DBiasAdd", {"conv", "bias_add"}),
    ("FoldConv2DBiasAdd", conv_bias_chain(False, "VALID"), "bias_add", "Conv2DBiasAdd", {"conv", "bias_add"}),
    ("FoldDepthwiseConv2dBiasAdd", conv_bias_chain(True, "VALID"), "bias_add", "DepthwiseConv2dBiasAdd",
     {"conv", "bias_add"}),
    ("FoldConv2dDilation", dilated_chain(False, "SAME", (3, 3)), "BatchToSpaceND", "Conv2D",
     {"SpaceToBatchND", "Conv2D", "BatchToSpaceND"}),
    ("FoldDepthwiseConv2dDilation", dilated_chain(True, "VALID", (2, 2)), "BatchToSpaceND", "DepthwiseConv2dNative",
     {"SpaceToBatchND", "DepthwiseConv2dNative", "BatchToSpaceND"}),
    ("FoldDepthwiseConv2dDilation", dilated_chain(True, "VALID", (2, 3)), "BatchToSpaceND", "DepthwiseConv2dNative",
     {"SpaceToBatchND", "DepthwiseConv2dNative", "BatchToSpaceND"}),
])
def test_folded_graph_computes_what_tensorflow_does(of, graph_ops, tracker, tf, tf_eval, fold, build_shape, match,
                                                    fused_type, absorbed):
    """Each fold of the list replaces its chain with one operator (the chain's members,
    by name or type, are gone) whose result is TensorFlow's result of the chain."""
    build, shape = build_shape
    output = "bias_add" if fold == "FoldMatMulBiasAdd" else "out"
    ops, graph = graph_ops(build, [output])
    root = next(op for op in ops if match in (op.name, op.type))
    fused = getattr(of, fold).replace_func(ops, root, tracker)
    assert fused is not None and fused.type == fused_type and fused in ops
    assert not any(op is not fused and (op.name in absorbed or op.type in absorbed) for op in ops)
    X = RNG.standard_normal(shape).astype(np.float32)
    want = tf_eval(graph, output, {"x": X})
    assert fused.shape == list(want.shape)
    np.testing.assert_allclose(folded_result(tf, fused, X), want, rtol=1e-4, atol=1e-4)


# ---- batch norm ----

@pytest.mark.parametrize("scale, offset, mean, variance, epsilon, folded_scale, folded_offset", [
    (2.0, 1.0, 3.0, 3.0, 1.0, 1.0, -2.0),
    (3.0, 0.5, 0.0, 0.75, 0.25, 3.0, 0.5),
])
def test_batch_norm_numbers(of, graph_ops, tracker, scale, offset, mean, variance, epsilon, folded_scale,
                            folded_offset):
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 2, 2, 2], name="x")
        params = [tf.constant(np.full(2, v, np.float32), name=n)
                  for n, v in (("scale", scale), ("offset", offset), ("mean", mean), ("variance", variance))]
        tf.nn.fused_batch_norm(x, *params, epsilon=epsilon, is_training=False, name="bn")
    ops, graph = graph_ops(build, ["bn"])
    names = by_name(ops)
    assert of.FoldFusedBatchNorm.replace_func(ops, names["bn"], tracker) is names["bn"]
    x, new_scale, new_offset = names["bn"].input_ops
    assert x is names["x"] and (new_scale.name, new_offset.name) == ("bn/folded_scale", "bn/folded_offset")
    assert list(new_scale.value) == [folded_scale] * 2 and list(new_offset.value) == [folded_offset] * 2
    # the parameters keep the model's values and, read by nothing now, leave the list
    assert list(names["scale"].value) == [scale] * 2 and list(names["offset"].value) == [offset] * 2
    assert not {"scale", "offset", "mean", "variance"} & set(by_name(ops))
