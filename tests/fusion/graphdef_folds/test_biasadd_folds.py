"""Convolution, bias addition and ReLU chains folded into one operator, on operator
lists settled from TensorFlow graphs."""
import numpy as np
import pytest



def by_name(ops):
    return {op.name: op for op in ops}


def values_of(op):
    return np.asarray(list(op.value), dtype=np.float64).reshape(op.shape)

RNG = np.random.default_rng(7)
X = RNG.standard_normal((1, 6, 6, 4)).astype(np.float32)


def chain(kind, filter_hw, relu=True, extra_reader=None):
    """x -> conv -> BiasAdd ("bias_add") [-> Relu ("out")]; `extra_reader` names the chain
    member ("conv" or "bias_add") that also feeds a Sigmoid "other"."""
    fh, fw = filter_hw
    channels = 4 if kind == "depthwise" else 8
    w = RNG.standard_normal((fh, fw, 4, 2 if kind == "depthwise" else 8)).astype(np.float32)
    b = RNG.standard_normal((channels * (2 if kind == "depthwise" else 1),)).astype(np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, X.shape, name="x")
        if kind == "depthwise":
            conv = tf.nn.depthwise_conv2d(x, tf.constant(w, name="w"), [1, 1, 1, 1], "VALID", name="conv")
        else:
            conv = tf.nn.conv2d(x, tf.constant(w, name="w"), [1, 1, 1, 1], "SAME", name="conv")
        biased = tf.nn.bias_add(conv, tf.constant(b, name="b"), name="bias_add")
        if relu:
            tf.nn.relu(biased, name="out")
        if extra_reader:
            tf.sigmoid({"conv": conv, "bias_add": biased}[extra_reader], name="other")
    outputs = (["out"] if relu else ["bias_add"]) + (["other"] if extra_reader else [])
    return build, outputs


def fused_result(tf, op, x):
    """The fused operator's result computed by TensorFlow from its inputs and settings."""
    data, weights, bias = op.input_ops
    w = values_of(weights).astype(np.float32)
    with tf.Graph().as_default(), tf.Session() as sess:
        kw = dict(strides=list(op._strides), padding=op._padding.decode())
        if op.type.startswith("Depthwise"):
            y = tf.nn.depthwise_conv2d(x, w, **kw)
        else:
            y = tf.nn.conv2d(x, w, dilations=list(op._dilations), **kw)
        y = tf.nn.bias_add(y, np.asarray(list(bias.value), np.float32))
        if op.type.endswith("Relu"):
            y = tf.nn.relu(y)
        return sess.run(y)


@pytest.mark.parametrize("kind, filter_hw, fold, fused_type, inner", [
    ("conv", (1, 1), "FoldConv2DBiasAddRelu", "Conv2DBiasAddRelu", ["conv", "bias_add"]),
    ("conv", (3, 1), "FoldConv2DBiasAddRelu", "Conv2DBiasAddRelu", ["conv", "bias_add"]),
    ("depthwise", (3, 3), "FoldDepthwiseConv2dBiasAddRelu", "DepthwiseConv2dBiasAddRelu", ["conv", "bias_add"]),
])
def test_relu_chain_folds_and_keeps_results(gf, settle, tf, tf_eval, tracker, kind, filter_hw, fold, fused_type,
                                            inner):
    build, outputs = chain(kind, filter_hw)
    driver, ops, graph = settle(build, {"x": list(X.shape)}, outputs)
    expected = tf_eval(graph, "out", {"x": X})
    before = len(ops)
    names = by_name(ops)
    x, w, b = names["x"], names["w"], names["b"]
    fused = getattr(gf, fold).replace_func(ops, names["out"], tracker)
    assert fused is not None and fused.type == fused_type and fused.name == "out"
    assert fused.inner_ops == inner
    assert list(fused.input_ops) == [x, w, b] and fused.shape == list(expected.shape)
    assert len(ops) == before - 2 and all(n not in by_name(ops) for n in ("conv", "bias_add"))
    # Producers before consumers, and both sides of every link name the fused operator.
    assert ops.index(fused) > max(ops.index(x), ops.index(w), ops.index(b))
    for producer in (x, w, b):
        assert fused in producer.output_ops
    np.testing.assert_allclose(fused_result(tf, fused, X), expected, rtol=1e-5, atol=1e-5)


def test_wide_filter_relu_chain_leaves_the_relu(gf, settle, tf, tf_eval, tracker):
    build, outputs = chain("conv", (3, 3))
    driver, ops, graph = settle(build, {"x": list(X.shape)}, outputs)
    names = by_name(ops)
    snapshot = list(ops)
    assert gf.FoldConv2DBiasAddRelu.replace_func(ops, names["out"], tracker) is None
    assert ops == snapshot and names["bias_add"].output_ops == [names["out"]]
    fused = gf.FoldConv2DBiasAdd.replace_func(ops, names["bias_add"], tracker)
    assert fused.type == "Conv2DBiasAdd" and fused.name == "bias_add" and fused.inner_ops == ["conv"]
    assert names["out"].input_ops == [fused] and fused.output_ops == [names["out"]]
    np.testing.assert_allclose(fused_result(tf, fused, X), tf_eval(graph, "bias_add", {"x": X}), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("reader, fold, root", [
    ("bias_add", "FoldConv2DBiasAddRelu", "out"),
    ("conv", "FoldConv2DBiasAddRelu", "out"),
    ("conv", "FoldConv2DBiasAdd", "bias_add"),
])
def test_chain_with_an_outside_reader_is_not_folded(gf, settle, tracker, reader, fold, root):
    """A fold decides before it builds: a declined match draws no operator id."""
    build, outputs = chain("conv", (1, 1), relu=fold.endswith("Relu"), extra_reader=reader)
    driver, ops, graph = settle(build, {"x": list(X.shape)}, outputs)
    names = by_name(ops)
    snapshot = [(op, list(op.input_ops), list(op.output_ops)) for op in ops]
    uid = gf.graphdef_layers.OpsBase.UID
    assert getattr(gf, fold).replace_func(ops, names[root], tracker) is None
    assert gf.graphdef_layers.OpsBase.UID == uid
    assert [(op, list(op.input_ops), list(op.output_ops)) for op in ops] == snapshot


def test_bias_shared_by_two_chains(gf, settle, tracker):
    w = RNG.standard_normal((1, 1, 4, 8)).astype(np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, X.shape, name="x")
        b = tf.constant(np.ones(8, np.float32), name="b")
        for i in range(2):
            tf.nn.bias_add(tf.nn.conv2d(x, tf.constant(w, name=f"w{i}"), [1, 1, 1, 1], "SAME", name=f"conv{i}"), b,
                           name=f"bias_add{i}")
    driver, ops, graph = settle(build, {"x": list(X.shape)}, ["bias_add0", "bias_add1"])
    names = by_name(ops)
    first = gf.FoldConv2DBiasAdd.replace_func(ops, names["bias_add0"], tracker)
    assert names["b"].output_ops == [first, names["bias_add1"]]
    second = gf.FoldConv2DBiasAdd.replace_func(ops, names["bias_add1"], tracker)
    assert names["b"].output_ops == [first, second]
    assert names["x"].output_ops == [first, second]


def test_conv_bias_relu_compiles_as_one_operator(gf, compile_with_folds):
    build, outputs = chain("conv", (1, 1))
    driver = compile_with_folds(build, {"x": list(X.shape)}, outputs, gf.fold_class_list)
    types = [op.type for op in driver._ops]
    assert "Conv2DBiasAddRelu" in types
    assert not {"Conv2D", "BiasAdd", "Relu"} & set(types)
    fused = next(op for op in driver._ops if op.type == "Conv2DBiasAddRelu")
    # The convolution with its bias, then the ReLU over its result.
    kinds = list(fused.cmd_type)
    assert fused.name == "out" and kinds[0] == "conv2d" and len(kinds) > 1 and set(kinds[1:]) == {"op"}
