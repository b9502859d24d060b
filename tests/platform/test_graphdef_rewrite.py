"""The GraphDef rewrites the TensorFlow compile driver calls, each checked against
TensorFlow's own result for the graph before and after the rewrite."""
import numpy as np
import pytest

RNG = np.random.default_rng(18)
X = RNG.standard_normal((1, 6, 6, 4)).astype(np.float32)


def graph_of(tf, build):
    graph = tf.Graph()
    with graph.as_default():
        build(tf)
    return graph.as_graph_def()


def nodes(gd):
    return {n.name: n for n in gd.node}


def run(tf, gd, outputs, feeds):
    """The outputs of `gd` for `feeds`, evaluated in a graph of their own."""
    graph = tf.Graph()
    with graph.as_default():
        tf.import_graph_def(gd, name="")
    with tf.Session(graph=graph) as sess:
        return sess.run([o + ":0" for o in outputs], {k + ":0": v for k, v in feeds.items()})


def params(channels, seed):
    rng = np.random.default_rng(seed)
    return [(rng.random(channels) + 0.5).astype(np.float32), rng.standard_normal(channels).astype(np.float32),
            rng.standard_normal(channels).astype(np.float32), (rng.random(channels) + 0.1).astype(np.float32)]


def conv(tf, x, kind, name="conv", biased=False):
    """A convolution of `x` with a constant filter, with `biased` behind a BiasAdd "<name>_bias"
    of a constant "<name>_b" (Keras's use_bias=True); its number of output channels."""
    if kind == "Conv2D":
        w = tf.constant(RNG.standard_normal((3, 3, 4, 5)).astype(np.float32), name=name + "_w")
        y, channels = tf.nn.conv2d(x, w, [1, 1, 1, 1], "SAME", name=name), 5
    else:
        w = tf.constant(RNG.standard_normal((3, 3, 4, 2)).astype(np.float32), name=name + "_w")
        y, channels = tf.nn.depthwise_conv2d_native(x, w, [1, 1, 1, 1], "SAME", name=name), 8
    if biased:
        b = tf.constant(RNG.standard_normal(channels).astype(np.float32), name=name + "_b")
        y = tf.nn.bias_add(y, b, name=name + "_bias")
    return y, channels


def batch_norm(tf, y, channels, version, epsilon=0.001, name="bn", seed=0):
    scale, offset, mean, variance = [tf.constant(p, name="%s_%s" % (name, k)) for p, k in
                                     zip(params(channels, seed), ("scale", "offset", "mean", "variance"))]
    op = {1: tf.raw_ops.FusedBatchNorm, 2: tf.raw_ops.FusedBatchNormV2, 3: tf.raw_ops.FusedBatchNormV3}[version]
    return op(x=y, scale=scale, offset=offset, mean=mean, variance=variance, epsilon=epsilon,
              is_training=False, name=name)


@pytest.mark.parametrize("kind, version, epsilon, biased", [
    ("Conv2D", 1, 0.001, False),
    ("Conv2D", 3, 0.5, False),                      # a large epsilon shows whether it is used
    ("DepthwiseConv2dNative", 2, 0.001, False),     # channels are input channel x multiplier
    ("DepthwiseConv2dNative", 3, 0.01, False),
    # behind a BiasAdd (Keras's use_bias=True): the bias is scaled into the new one
    ("Conv2D", 3, 0.5, True),
    ("DepthwiseConv2dNative", 1, 0.01, True),
])
def test_batch_norm_folds_into_filter_and_bias(tf, kind, version, epsilon, biased):
    from npu_compiler.platform.graphdef_rewrite import fold_batch_norms

    def build(tf):
        x = tf.placeholder(tf.float32, X.shape, name="x")
        y, channels = conv(tf, x, kind, biased=biased)
        tf.nn.relu(batch_norm(tf, y, channels, version, epsilon)[0], name="out")
    gd = graph_of(tf, build)
    before = gd.SerializeToString()
    folded = fold_batch_norms(gd, [])
    assert gd.SerializeToString() == before  # the input graph is left as it was
    by_name = nodes(folded)
    assert by_name["bn"].op == "BiasAdd" and by_name["out"].input == ["bn"]
    assert by_name["bn"].input[0] == "conv" and by_name["conv"].op == kind
    assert not any(n.op.startswith("FusedBatchNorm") for n in folded.node)
    # The batch norm's parameters, the old filter and bias add are read by nothing and are gone.
    assert not {"conv_w", "conv_b", "conv_bias", "bn_scale", "bn_offset", "bn_mean", "bn_variance"} & set(by_name)
    # Producers come before their readers.
    seen = set()
    for n in folded.node:
        assert all(i.lstrip("^").split(":")[0] in seen for i in n.input), n.name
        seen.add(n.name)
    (want,), (got,) = run(tf, gd, ["out"], {"x": X}), run(tf, folded, ["out"], {"x": X})
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


def left_alone_cases():
    """Graphs whose batch norm "bn" must stay: (case, build, exclude_ops)."""
    def excluded(tf):
        y, c = conv(tf, tf.placeholder(tf.float32, X.shape, name="x"), "Conv2D")
        tf.identity(batch_norm(tf, y, c, 3)[0], name="out")

    def conv_read_elsewhere(tf):
        y, c = conv(tf, tf.placeholder(tf.float32, X.shape, name="x"), "Conv2D")
        tf.add(batch_norm(tf, y, c, 3)[0], y, name="out")

    def bias_add_read_elsewhere(tf):
        y, c = conv(tf, tf.placeholder(tf.float32, X.shape, name="x"), "Conv2D", biased=True)
        tf.add(batch_norm(tf, y, c, 3)[0], y, name="out")

    def bias_add_of_a_variable(tf):
        y, c = conv(tf, tf.placeholder(tf.float32, X.shape, name="x"), "Conv2D")
        y = tf.nn.bias_add(y, tf.placeholder(tf.float32, [c], name="b"), name="conv_bias")
        tf.identity(batch_norm(tf, y, c, 3)[0], name="out")

    def variable_filter(tf):
        x = tf.placeholder(tf.float32, X.shape, name="x")
        w = tf.placeholder(tf.float32, (3, 3, 4, 5), name="w")
        y = tf.nn.conv2d(x, w, [1, 1, 1, 1], "SAME", name="conv")
        tf.identity(batch_norm(tf, y, 5, 3)[0], name="out")

    def not_after_convolution(tf):
        x = tf.placeholder(tf.float32, X.shape, name="x")
        tf.identity(batch_norm(tf, tf.nn.relu(x), 4, 3)[0], name="out")

    def statistic_read(tf):
        y, c = conv(tf, tf.placeholder(tf.float32, X.shape, name="x"), "Conv2D")
        bn = batch_norm(tf, y, c, 3)
        tf.identity(bn[0], name="out")
        tf.identity(bn[1], name="stat")

    return [("excluded", excluded, ["bn"]), ("conv_read_elsewhere", conv_read_elsewhere, []),
            ("bias_add_read_elsewhere", bias_add_read_elsewhere, []),
            ("bias_add_of_a_variable", bias_add_of_a_variable, []),
            ("variable_filter", variable_filter, []), ("not_after_convolution", not_after_convolution, []),
            ("statistic_read", statistic_read, [])]


@pytest.mark.parametrize("case, build, exclude", left_alone_cases(), ids=[c[0] for c in left_alone_cases()])
def test_batch_norms_that_cannot_fold_stay(tf, case, build, exclude):
    from npu_compiler.platform.graphdef_rewrite import fold_batch_norms
    gd = graph_of(tf, build)
    assert fold_batch_norms(gd, exclude) == gd


def test_only_the_foldable_batch_norm_changes_and_shared_filters_stay(tf):
    """Two convolutions read one filter; each batch norm gets a filter of its own, the
    shared one is not rescaled, and the excluded batch norm stays."""
    from npu_compiler.platform.graphdef_rewrite import fold_batch_norms

    def build(tf):
        x = tf.placeholder(tf.float32, X.shape, name="x")
        w = tf.constant(RNG.standard_normal((1, 1, 4, 4)).astype(np.float32), name="w")
        y1 = tf.nn.conv2d(x, w, [1, 1, 1, 1], "SAME", name="conv1")
        y2 = tf.nn.conv2d(x, w, [1, 1, 1, 1], "SAME", name="conv2")
        b1 = batch_norm(tf, y1, 4, 3, name="bn1", seed=1)[0]
        b2 = batch_norm(tf, y2, 4, 1, name="bn2", seed=2)[0]
        b3 = batch_norm(tf, tf.nn.conv2d(b1 + b2, w, [1, 1, 1, 1], "SAME", name="conv3"), 4, 3, name="bn3")[0]
        tf.identity(b3, name="out")
    gd = graph_of(tf, build)
    folded = fold_batch_norms(gd, ["bn2"])
    by_name = nodes(folded)
    assert [by_name[n].op for n in ("bn1", "bn2", "bn3")] == ["BiasAdd", "FusedBatchNorm", "BiasAdd"]
    assert by_name["conv2"].input[1] == "w" and by_name["w"] == nodes(gd)["w"]
    assert len({by_name[n].input[1] for n in ("conv1", "conv2", "conv3")}) == 3
    (want,), (got,) = run(tf, gd, ["out"], {"x": X}), run(tf, folded, ["out"], {"x": X})
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


def test_folded_batch_norm_compiles(npuc_graph):
    """With FUSE_BN the driver folds the batch norm before the operators see it."""
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 8, 8, 4], name="x")
        y, c = conv(tf, x, "Conv2D")
        tf.nn.relu(batch_norm(tf, y, c, 3)[0], name="out")
    status, lines = npuc_graph(build, "FUSE_BN: true\n", "x", [1, 8, 8, 4], "out")
    assert status == 0, lines
    assert not any(line.startswith("[WARN] graphdef_rewrite") for line in lines)


def scale_shift(tf, y, channels, scale_shape=None, shift_shape=None, add=None, name=""):
    """y * k + b as a frozen Keras batch norm carries it once its constants are folded: a
    Mul by a constant "<name>mul" and an add ("AddV2" unless `add`) of a constant
    "<name>add"; k and b are per channel unless their shapes say otherwise."""
    rng = np.random.default_rng(channels)
    k = (rng.random(scale_shape or [channels]) + 0.5).astype(np.float32)
    b = rng.standard_normal(shift_shape or [channels]).astype(np.float32)
    scaled = tf.multiply(y, tf.constant(k, name=name + "k"), name=name + "mul")
    return (add or tf.raw_ops.AddV2)(x=tf.constant(b, name=name + "b"), y=scaled, name=name + "add")


def scale_shift_cases():
    """Graphs of constant Mul / Add nodes behind convolutions and matrix multiplies:
    (case, build, input, what each named node becomes; None: the graph stays as it is)."""
    a = RNG.standard_normal((3, 6)).astype(np.float32)

    def conv_kind(kind, biased=False, **more):
        def build(tf):
            y, c = conv(tf, tf.placeholder(tf.float32, X.shape, name="x"), kind, biased=biased)
            tf.nn.relu(scale_shift(tf, y, c, **more), name="out")
        return build

    def matmul(transpose_b, biased=False):
        def build(tf):
            w = RNG.standard_normal((5, 6) if transpose_b else (6, 5)).astype(np.float32)
            y = tf.matmul(tf.placeholder(tf.float32, a.shape, name="x"), tf.constant(w, name="conv_w"),
                          transpose_b=transpose_b, name="conv")
            if biased:
                y = tf.nn.bias_add(y, tf.constant(RNG.standard_normal(5).astype(np.float32)), name="conv_bias")
            tf.nn.relu(scale_shift(tf, y, 5, shift_shape=[1, 5], add=tf.raw_ops.Add), name="out")
        return build

    def reshaped(rows, shape, biased=False):
        """A 1x1 convolution of `rows` rows of 6 under a Reshape to `shape`, as a MatMul of
        one row stands once it is written as a convolution."""
        def build(tf):
            x = tf.placeholder(tf.float32, [rows, 6], name="x")
            w = tf.constant(RNG.standard_normal((1, 1, 6, 5)).astype(np.float32), name="conv_w")
            y = tf.nn.conv2d(tf.reshape(x, [1, 1, rows, 6]), w, [1, 1, 1, 1], "VALID", name="conv")
            y = tf.reshape(y, shape, name="flat")
            if biased:
                y = tf.nn.bias_add(y, tf.constant(RNG.standard_normal(5).astype(np.float32)), name="conv_bias")
            tf.nn.relu(scale_shift(tf, y, shape[-1], shift_shape=[1, shape[-1]]), name="out")
        return build

    def biased_scale_alone(tf):
        y, c = conv(tf, tf.placeholder(tf.float32, X.shape, name="x"), "Conv2D", biased=True)
        tf.nn.relu(tf.multiply(y, tf.constant((RNG.random(c) + 0.5).astype(np.float32)), name="mul"), name="out")

    def shared_filter(tf):
        x = tf.placeholder(tf.float32, X.shape, name="x")
        w = tf.constant(RNG.standard_normal((1, 1, 4, 4)).astype(np.float32), name="w")
        ys = [tf.nn.conv2d(x, w, [1, 1, 1, 1], "SAME", name="conv%d" % k) for k in range(3)]
        tf.add_n([scale_shift(tf, ys[0], 4, name="a_"), scale_shift(tf, ys[1], 4, name="b_"), ys[2]], name="out")

    def conv_read_twice(tf):
        y, c = conv(tf, tf.placeholder(tf.float32, X.shape, name="x"), "Conv2D")
        tf.add(scale_shift(tf, y, c), y, name="out")

    def mul_read_twice(tf):
        y, c = conv(tf, tf.placeholder(tf.float32, X.shape, name="x"), "Conv2D")
        tf.add(scale_shift(tf, y, c), tf.nn.relu(tf.get_default_graph().get_tensor_by_name("mul:0")), name="out")

    folded = {"mul": "Conv2D", "add": "BiasAdd"}
    return [
        ("conv2d", conv_kind("Conv2D"), X, folded),
        # channels are input channel x multiplier, in TensorFlow's order
        ("depthwise", conv_kind("DepthwiseConv2dNative", shift_shape=[1, 1, 1, 8]), X,
         {"mul": "DepthwiseConv2dNative", "add": "BiasAdd"}),
        ("scalar scale and shift", conv_kind("Conv2D", scale_shape=[], shift_shape=[1]), X, folded),
        ("matmul", matmul(False), a, {"mul": "MatMul", "add": "BiasAdd"}),
        ("matmul transpose_b", matmul(True), a, {"mul": "MatMul", "add": "BiasAdd"}),
        # behind a BiasAdd (Keras's use_bias=True) the weighted node keeps its name and one
        # BiasAdd of the scaled bias and the shift stays behind it
        ("biased conv2d", conv_kind("Conv2D", biased=True), X, {"conv": "Conv2D", "add": "BiasAdd"}),
        ("biased depthwise", conv_kind("DepthwiseConv2dNative", biased=True, shift_shape=[1, 1, 1, 8]), X,
         {"conv": "DepthwiseConv2dNative", "add": "BiasAdd"}),
        ("biased matmul transpose_b", matmul(True, biased=True), a, {"conv": "MatMul", "add": "BiasAdd"}),
        ("biased scale without a shift", biased_scale_alone, X, {"conv": "Conv2D", "mul": "BiasAdd"}),
        # through the Reshape of a convolution whose channels stay its last axis: the Reshape
        # takes the Mul's name behind the rescaled convolution, and the bias add stays behind it
        ("reshaped one row", reshaped(1, [1, 5]), a[:1], {"mul": "Reshape", "add": "BiasAdd", "conv": "Conv2D"}),
        ("reshaped rows", reshaped(3, [3, 5]), a, {"mul": "Reshape", "add": "BiasAdd"}),
        ("biased reshaped one row", reshaped(1, [1, 5], biased=True), a[:1],
         {"flat": "Reshape", "conv": "Conv2D", "add": "BiasAdd"}),
        ("reshaped across the channels", reshaped(3, [1, 15]), a, None),
        # each scaled convolution gets a filter of its own; the shared one stays as it was
        ("shared filter", shared_filter, X, {"a_mul": "Conv2D", "a_add": "BiasAdd", "b_mul": "Conv2D",
                                             "b_add": "BiasAdd", "conv2": "Conv2D", "w": "Const"}),
        ("Mul read twice", mul_read_twice, X, {"mul": "Conv2D", "add": "AddV2"}),
        ("convolution read twice", conv_read_twice, X, None),
        ("scale along the rows", conv_kind("Conv2D", scale_shape=[1, 6, 1, 1]), X, None),
        ("shift along the rows", conv_kind("Conv2D", shift_shape=[6, 1, 1]), X, {"mul": "Conv2D", "add": "AddV2"}),
    ]


@pytest.mark.parametrize("case, build, data, becomes", scale_shift_cases(), ids=[c[0] for c in scale_shift_cases()])
def test_constant_scale_and_shift_fold_into_weights_and_bias(tf, case, build, data, becomes):
    from npu_compiler.platform.graphdef_rewrite import fold_batch_norms
    gd = graph_of(tf, build)
    before = gd.SerializeToString()
    folded = fold_batch_norms(gd, [])
    assert gd.SerializeToString() == before
    if becomes is None:
        assert folded == gd
        return
    by_name, original = nodes(folded), nodes(gd)
    assert {name: by_name[name].op for name in becomes} == becomes
    (want,), (got,) = run(tf, gd, ["out"], {"x": data}), run(tf, folded, ["out"], {"x": data})
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
    for name, op in becomes.items():
        if original[name].op == "Mul" and op in ("Conv2D", "DepthwiseConv2dNative", "MatMul"):
            # the weighted node under the Mul's name, its attributes kept; the Mul's
            # constant and the node's old name are gone
            producer, constant = sorted((original[i] for i in original[name].input), key=lambda n: n.op == "Const")
            assert by_name[name].attr == producer.attr and not {producer.name, constant.name} & set(by_name)
        if original[name].op == "Mul" and op == "Reshape":  # the Reshape renamed, over the rescaled convolution
            assert by_name[by_name[name].input[0]].op == "Conv2D" and "flat" not in by_name
        if op == "BiasAdd":  # over the weighted node (or its Reshape), by a 1-D bias of the channel count
            scaled, bias = (by_name[i] for i in by_name[name].input)
            assert scaled.op in ("Conv2D", "DepthwiseConv2dNative", "MatMul", "Reshape")
            assert [d.size for d in bias.attr["value"].tensor.tensor_shape.dim] == [got.shape[-1]]
    if "w" in becomes:
        assert by_name["w"] == original["w"]
    # a bias add behind the weighted node is scaled into the one bias add that stays
    assert "conv_bias" not in by_name
    assert not [n.name for n in folded.node if n.op == "BiasAdd" and by_name[n.input[0]].op == "BiasAdd"]
    # producers come before their readers
    seen = set()
    for n in folded.node:
        assert all(i.lstrip("^").split(":")[0] in seen for i in n.input), n.name
        seen.add(n.name)


@pytest.fixture
def npuc_graph(config, tf, capsys, monkeypatch, tmp_path):
    """Compiles the graph `build(tf)` makes through the command line with extra settings;
    the exit status and the standard output lines."""
    monkeypatch.chdir(tmp_path)
    from npu_compiler.cli import main

    def compile_graph(build, settings, input_name, shape, output):
        (tmp_path / "m.pb").write_bytes(graph_of(tf, build).SerializeToString())
        (tmp_path / "s.yaml").write_text(
            "MODEL_FILE: %s\nINPUT_OPS: {%s: %s}\nOUTPUT_OPS: [%s]\n%s"
            % (tmp_path / "m.pb", input_name, list(shape), output, settings))
        capsys.readouterr()
        status = main(["--settings", str(tmp_path / "s.yaml"), "-o", "m.bin"])
        return status, capsys.readouterr().out.splitlines()
    return compile_graph


@pytest.mark.parametrize("kind, fused", [
    ("Conv2D", ["Conv2DBiasAdd", "Relu"]),                 # the ReLU form takes one-column filters only
    ("DepthwiseConv2dNative", ["DepthwiseConv2dBiasAddRelu"]),
])
def test_folded_scale_and_shift_compile_as_one_convolution(npuc_graph, driver_ops, kind, fused):
    """With FUSE_BN the Mul and AddV2 behind a convolution leave no element-wise
    operator: the BiasAdd they become joins the convolution."""
    def build(tf):
        y, c = conv(tf, tf.placeholder(tf.float32, [1, 8, 8, 4], name="x"), kind)
        tf.nn.relu(scale_shift(tf, y, c), name="out")
    status, lines = npuc_graph(build, "FUSE_BN: true\n", "x", [1, 8, 8, 4], "out")
    assert status == 0, lines
    types, _ = driver_ops(build, {"x": [1, 8, 8, 4]}, ["out"], FUSE_BN=True)
    assert [t for t in types if t not in ("Placeholder", "Const", "Pad", "copy")] == fused
    plain, _ = driver_ops(build, {"x": [1, 8, 8, 4]}, ["out"], FUSE_BN=False)
    assert "Mul" in plain and "AddV2" in plain


@pytest.mark.parametrize("rows, transpose_b, rewritten", [
    (1, False, True),
    (1, True, True),        # weights stored [M, K]
    (3, False, False),      # more than one row stays a matrix multiply
])
def test_matmul_becomes_one_by_one_convolution(tf, rows, transpose_b, rewritten):
    from npu_compiler.platform.graphdef_rewrite import matmul_to_conv2d
    a = RNG.standard_normal((rows, 6)).astype(np.float32)
    w = RNG.standard_normal((5, 6) if transpose_b else (6, 5)).astype(np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, a.shape, name="x")
        y = tf.matmul(x, tf.constant(w, name="w"), transpose_b=transpose_b, name="mm")
        tf.nn.relu(y, name="out")
    gd = graph_of(tf, build)
    before = gd.SerializeToString()
    out = matmul_to_conv2d(gd)
    assert gd.SerializeToString() == before
    ops = [n.op for n in out.node]
    if not rewritten:
        assert out == gd
        return
    assert "MatMul" not in ops and ops.count("Conv2D") == 1 and nodes(out)["mm"].op == "Reshape"
    assert "w" not in nodes(out) and nodes(out)["out"].input == ["mm"]
    (want,), (got,) = run(tf, gd, ["out"], {"x": a}), run(tf, out, ["out"], {"x": a})
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("rows, through, rewritten", [
    (1, "relu", True),       # the shape through an element-wise operation
    (1, "tile", True),       # and through a Tile, by the compiler's own rules
    (None, "relu", False),   # nobody knows the rows
    (None, "tile", False),
])
def test_matmul_input_shape_is_the_compilers_own(tf, rows, through, rewritten):
    from npu_compiler.platform.graphdef_rewrite import matmul_to_conv2d
    a = RNG.standard_normal((1, 6)).astype(np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, [rows, 6], name="x")
        y = tf.nn.relu(x) if through == "relu" else tf.tile(x, [1, 1])
        tf.matmul(y, tf.constant(RNG.standard_normal((6, 5)).astype(np.float32)), name="mm")
    gd = graph_of(tf, build)
    out = matmul_to_conv2d(gd)
    assert nodes(out)["mm"].op == ("Reshape" if rewritten else "MatMul")
    (want,), (got,) = run(tf, gd, ["mm"], {"x": a}), run(tf, out, ["mm"], {"x": a})
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


def test_matmul_as_convolution_compiles(npuc_graph):
    """COMPRESS is false by default: the driver rewrites the multiply, and the
    convolution path compiles it."""
    w = RNG.standard_normal((16, 8)).astype(np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, [1, 16], name="x")
        tf.nn.relu(tf.matmul(x, tf.constant(w)), name="out")
    status, lines = npuc_graph(build, "", "x", [1, 16], "out")
    assert status == 0, lines
    assert not any(line.startswith("[WARN] graphdef_rewrite") for line in lines)


@pytest.mark.parametrize("cache, parts", [
    (3 * 3 * 4 * 2 * 2, 3),     # two output channels a part: 2 + 2 + 1
    (3 * 3 * 4 * 5 * 2, 1),     # the filter fits: no split
    (3 * 3 * 4 * 2 - 1, 1),     # not even one channel fits: left as it is
])
def test_convolution_splits_to_fit_the_weight_cache(tf, cache, parts):
    from npu_compiler.platform.graphdef_rewrite import split_conv2d

    def build(tf):
        y, _ = conv(tf, tf.placeholder(tf.float32, X.shape, name="x"), "Conv2D")
        tf.nn.relu(tf.nn.bias_add(y, np.arange(5, dtype=np.float32)), name="out")
    gd = graph_of(tf, build)
    out = split_conv2d(gd, {"x": list(X.shape)}, ["out"], cache, None)
    convs = [n for n in out.node if n.op == "Conv2D"]
    assert len(convs) == parts
    if parts == 1:
        assert out == gd
        return
    assert nodes(out)["conv"].op == "ConcatV2" and "conv_w" not in nodes(out)
    filters = [nodes(out)[c.input[1]] for c in convs]
    assert all(len(f.attr["value"].tensor.tensor_content) // 2 <= cache for f in filters)
    (want,), (got,) = run(tf, gd, ["out"], {"x": X}), run(tf, out, ["out"], {"x": X})
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


def test_split_convolution_compiles(npuc_graph):
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 8, 8, 4], name="x")
        y, _ = conv(tf, x, "Conv2D")
        tf.nn.relu(tf.nn.bias_add(y, np.arange(5, dtype=np.float32)), name="out")
    status, lines = npuc_graph(build, "MAX_CACHE_SIZE: 144\n", "x", [1, 8, 8, 4], "out")
    assert status == 0, lines
    assert not any(line.startswith("[WARN] graphdef_rewrite") for line in lines)


@pytest.mark.parametrize("cache, parts", [(6 * 2 * 2, 3), (6 * 5 * 2, 1)])
def test_matmul_splits_to_fit_the_weight_cache(tf, cache, parts):
    from npu_compiler.platform.graphdef_rewrite import split_matmul
    a = RNG.standard_normal((3, 6)).astype(np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, a.shape, name="x")
        tf.nn.relu(tf.matmul(x, tf.constant(RNG.standard_normal((6, 5)).astype(np.float32)), name="mm"), name="out")
    gd = graph_of(tf, build)
    out = split_matmul(gd, {"x": list(a.shape)}, ["out"], cache, None)
    assert [n.op for n in out.node].count("MatMul") == parts
    if parts == 1:
        assert out == gd
        return
    assert nodes(out)["mm"].op == "ConcatV2"
    (want,), (got,) = run(tf, gd, ["out"], {"x": a}), run(tf, out, ["out"], {"x": a})
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("transpose_a, transpose_b", [(False, True), (True, False), (True, True)])
def test_transposed_matmul_splits_along_output_columns(tf, transpose_a, transpose_b):
    """The output columns are the weights' columns, or their rows under transpose_b
    (the parts then hold their rows transposed, [K, m], and multiply plainly);
    transpose_a moves only the data's axes."""
    from npu_compiler.platform.graphdef_rewrite import split_matmul
    a = RNG.standard_normal((6, 3) if transpose_a else (3, 6)).astype(np.float32)
    w = RNG.standard_normal((5, 6) if transpose_b else (6, 5)).astype(np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, a.shape, name="x")
        y = tf.matmul(x, tf.constant(w, name="w"), transpose_a=transpose_a, transpose_b=transpose_b, name="mm")
        tf.nn.relu(y, name="out")
    gd = graph_of(tf, build)
    out = split_matmul(gd, {"x": list(a.shape)}, ["out"], 6 * 2 * 2, None)
    parts = [n for n in out.node if n.op == "MatMul"]
    weights = [tf.make_ndarray(nodes(out)[p.input[1]].attr["value"].tensor) for p in parts]
    assert [x.shape for x in weights] == [(6, 2), (6, 2), (6, 1)]
    assert all(p.attr["transpose_a"].b == transpose_a and not p.attr["transpose_b"].b for p in parts)
    assert nodes(out)["mm"].op == "ConcatV2" and "w" not in nodes(out)
    (want,), (got,) = run(tf, gd, ["out"], {"x": a}), run(tf, out, ["out"], {"x": a})
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


def test_split_transposed_matmul_compiles(npuc_graph, driver_ops):
    """A MatMul with transpose_b is not run by the NPU; its split parts are plain."""
    w = RNG.standard_normal((8, 16)).astype(np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, [4, 16], name="x")
        tf.nn.relu(tf.matmul(x, tf.constant(w), transpose_b=True, name="mm"), name="out")
    status, lines = npuc_graph(build, "MAX_CACHE_SIZE: 64\n", "x", [4, 16], "out")
    assert status == 0, lines
    types, _ = driver_ops(build, {"x": [4, 16]}, ["out"], MAX_CACHE_SIZE=64)
    assert types.count("MatMul") == 4 and "ConcatV2" in types


def depthwise_graph(channels, multiplier, input_shape, padding="SAME"):
    w = RNG.standard_normal((3, 3, channels, multiplier)).astype(np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, input_shape, name="x")
        y = tf.nn.depthwise_conv2d_native(x, tf.constant(w, name="dw_w"), [1, 1, 1, 1], padding, name="dw")
        tf.nn.relu(tf.nn.bias_add(y, np.arange(channels * multiplier, dtype=np.float32)), name="out")
    return build


@pytest.mark.parametrize("multiplier, cache, groups", [
    (2, 3 * 3 * 2 * 2 * 2, [2, 2]),         # two input channels a part
    (2, 3 * 3 * 2 * 3 * 2, [3, 1]),         # groups of three: the last one shorter
    (1, 3 * 3 * 1 * 2, [1, 1, 1, 1]),       # one channel a part
    (2, 3 * 3 * 4 * 2 * 2, None),           # the filter fits: no split
    (2, 3 * 3 * 2 * 2 - 1, None),           # not even one channel fits: left as it is
])
def test_depthwise_convolution_splits_by_channel_groups(tf, multiplier, cache, groups):
    from npu_compiler.platform.graphdef_rewrite import split_conv2d
    gd = graph_of(tf, depthwise_graph(4, multiplier, X.shape))
    out = split_conv2d(gd, {"x": list(X.shape)}, ["out"], cache, None)
    parts = [n for n in out.node if n.op == "DepthwiseConv2dNative"]
    if groups is None:
        assert out == gd
        return
    by_name = nodes(out)
    assert by_name["dw"].op == "ConcatV2" and "dw_w" not in by_name
    assert list(by_name["dw"].input[:-1]) == [p.name for p in parts]
    filters = [tf.make_ndarray(by_name[p.input[1]].attr["value"].tensor) for p in parts]
    assert [f.shape for f in filters] == [(3, 3, g, multiplier) for g in groups]
    assert all(f.size * 2 <= cache for f in filters)
    # each part reads its channels of the input through a Slice
    slices = [by_name[p.input[0]] for p in parts]
    assert all(s.op == "Slice" and s.input[0] == "x" for s in slices)
    (want,), (got,) = run(tf, gd, ["out"], {"x": X}), run(tf, out, ["out"], {"x": X})
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


@pytest.fixture
def driver_ops(config, tf, tmp_path, monkeypatch):
    """The operator types of the TensorFlow driver's list after a compile of the graph
    `build(tf)` makes, with `settings` set on Config."""
    import npu_compiler.v120.graphdef_driver as gd
    monkeypatch.chdir(tmp_path)

    def compile_graph(build, inputs, outputs, **settings):
        (tmp_path / "m.pb").write_bytes(graph_of(tf, build).SerializeToString())
        config.CONFIG_DIR, config.MODEL_FILE = str(tmp_path), "m.pb"
        config.INPUT_OPS, config.OUTPUT_OPS = inputs, outputs
        for key, value in settings.items():
            setattr(config, key, value)
        driver = gd.CompileDriver()
        driver.process_ops()
        return [op.type for op in driver._ops], {op.type: op for op in driver._ops}
    return compile_graph


@pytest.mark.parametrize("padding", ["VALID", "SAME"])
def test_split_depthwise_convolution_compiles(npuc_graph, driver_ops, padding):
    build = depthwise_graph(8, 1, [1, 8, 8, 8], padding)
    status, lines = npuc_graph(build, "MAX_CACHE_SIZE: 72\n", "x", [1, 8, 8, 8], "out")
    assert status == 0, lines
    types, _ = driver_ops(build, {"x": [1, 8, 8, 8]}, ["out"], MAX_CACHE_SIZE=72)
    assert types.count("Slice") == 2 and types.count("DepthwiseConv2dNative") == 2 and "ConcatV2" in types


def selu_graph(tf):
    """Two Selus: one on the input, one read twice."""
    x = tf.placeholder(tf.float32, X.shape, name="x")
    s1 = tf.nn.selu(x, name="s1")
    s2 = tf.nn.selu(s1 * 2.0, name="s2")
    tf.add(s2, tf.nn.relu(s2), name="out")


def runnable(tf, gd):
    """`gd` with its ExpTemp nodes as the Exp TensorFlow knows."""
    gd = type(gd).FromString(gd.SerializeToString())
    for n in gd.node:
        if n.op == "ExpTemp":
            n.op = "Exp"
    return gd


def test_selu_splits_into_the_branches_the_fold_reads(tf):
    from npu_compiler.platform.graphdef_rewrite import split_selu
    gd = graph_of(tf, selu_graph)
    before = gd.SerializeToString()
    out = split_selu(gd, {"x": list(X.shape)})
    assert gd.SerializeToString() == before
    by_name = nodes(out)
    assert [n.op for n in out.node].count("Selu") == 0 and [n.op for n in out.node].count("ExpTemp") == 2
    # the Sub that takes the Selu's name subtracts the negative chain from the positive branch
    for name in ("s1", "s2"):
        positive, negative = (by_name[i] for i in by_name[name].input)
        assert by_name[name].op == "Sub" and positive.op == "Mul" and by_name[positive.input[0]].op == "Relu"
        chain, node = [], negative
        while node.op != "Placeholder" and node.name != "mul":
            chain.append((node.op, tf.make_ndarray(by_name[node.input[1]].attr["value"].tensor).item()
                          if len(node.input) > 1 else None))
            node = by_name[node.input[0]]
        assert chain == [("Mul", np.float32(-1.0507009873554805 * 1.6732632423543772)), ("Sub", 1.0),
                         ("ExpTemp", None), ("Mul", -1.0), ("Relu", None), ("Mul", -1.0)]
    x = np.concatenate([X[..., :2] * 4.0, -X[..., 2:] * 4.0], axis=-1)  # both signs, beyond [-1, 1]
    (want,), (got,) = run(tf, gd, ["out"], {"x": x}), run(tf, runnable(tf, out), ["out"], {"x": x})
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


def test_selu_of_other_element_types_stays(tf):
    from npu_compiler.platform.graphdef_rewrite import split_selu

    def build(tf):
        tf.nn.selu(tf.placeholder(tf.float64, [2, 3], name="x"), name="out")
    gd = graph_of(tf, build)
    assert split_selu(gd, {"x": [2, 3]}) == gd


def test_selu_compiles_with_its_negative_branch_folded(npuc_graph, driver_ops):
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 8, 8, 4], name="x")
        y, _ = conv(tf, x, "Conv2D")
        tf.nn.selu(y, name="out")
    status, lines = npuc_graph(build, "", "x", [1, 8, 8, 4], "out")
    assert status == 0, lines
    types, by_type = driver_ops(build, {"x": [1, 8, 8, 4]}, ["out"])
    assert "Selu" not in types and "ExpTemp" not in types and types.count("SeluNeg") == 1
    assert list(by_type["SeluNeg"].cmd_type) == ["op"] * 3


def every_rewrite(tf):
    """Weights read through Identity nodes (one of them twice), a training node, a
    space-to-batch chain with a recorded output shape, a SAME depthwise convolution, a
    batch norm, a one-row multiply under transpose_b and one without: each kind of
    record the rewrites write back."""
    x = tf.placeholder(tf.float32, [1, 12, 12, 4], name="x")
    w = tf.constant(RNG.standard_normal((3, 3, 4, 4)).astype(np.float32), name="w")
    read, again = tf.identity(w, name="w_read"), tf.identity(w, name="w_again")
    y = tf.nn.convolution(x, read, "SAME", dilation_rate=[2, 2])
    y = tf.nn.depthwise_conv2d_native(y, tf.constant(RNG.standard_normal((3, 3, 4, 1)).astype(np.float32)),
                                      [1, 1, 1, 1], "SAME", name="dw")
    y = batch_norm(tf, tf.identity(y, name="training_only"), 4, 3)[0]
    y = tf.nn.conv2d(y, again, [1, 1, 1, 1], "SAME")
    y = tf.reshape(tf.reduce_mean(y, axis=[1, 2]), [1, 4])
    a = tf.matmul(y, tf.constant(RNG.standard_normal((4, 6)).astype(np.float32)), name="mm")
    b = tf.matmul(y, tf.constant(RNG.standard_normal((6, 4)).astype(np.float32)), transpose_b=True, name="mm_t")
    tf.concat([a, b], axis=1, name="out")


def test_taking_the_graph_writes_the_result_over_the_graph_read(tf):
    """The loader's way of writing: the result goes over the GraphDef read (the nodes it
    keeps changed where they stand), equal to the new GraphDef the same rewrites write,
    and computing what the graph read computed."""
    from npu_compiler.platform.graphdef_rewrite import RewriteGraph
    gd = graph_of(tf, every_rewrite)
    for n in gd.node:  # a recorded output shape, which the dilated convolution takes from the chain
        if n.op == "BatchToSpaceND":
            shape = n.attr["_output_shapes"].list.shape.add()
            for size in (1, 12, 12, 4):
                shape.dim.add().size = size
    feeds = {"x": RNG.standard_normal((1, 12, 12, 4)).astype(np.float32)}
    (want,) = run(tf, gd, ["out"], feeds)

    def rewritten(graph_def):
        graph = RewriteGraph(graph_def)
        graph.load_transforms(["x"], ["out"])
        graph.dilate_space_to_batch()
        graph.explicit_depthwise_padding({"x": [1, 12, 12, 4]})
        graph.matmul_to_conv2d()
        graph.fold_batch_norms()
        return graph
    written = rewritten(gd).graph_def()
    read = type(gd)()
    read.CopyFrom(gd)
    taken = rewritten(read).take_graph_def()
    assert taken is read
    assert taken.SerializeToString(deterministic=True) == written.SerializeToString(deterministic=True)
    ops = [n.op for n in taken.node]
    assert not {"SpaceToBatchND", "MatMul", "FusedBatchNormV3", "Identity"} & set(ops) and "Pad" in ops
    assert nodes(taken)[nodes(taken)["dw"].input[0]].op == "Pad"
    dilated = next(n for n in taken.node if n.op == "Conv2D" and list(n.attr["dilations"].list.i) == [1, 2, 2, 1])
    assert [d.size for d in dilated.attr["_output_shapes"].list.shape[0].dim] == [1, 12, 12, 4]
    (got,) = run(tf, taken, ["out"], feeds)
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4)
