"""A TensorFlow constant that a fused reader takes (a convolution's, depthwise convolution's or
matrix product's bias, a batch norm's constant) and that a copy reads too (a ConcatV2, a Pack,
the constant named as a graph output), in either order and under the settings that change the
layouts; a fused reader's operand computed at run time; a node a fusion would absorb named as
an output. Each image runs on the emulator with strict memory and equals TensorFlow's own
outputs."""
import numpy as np
import pytest

from tests.emulator.conftest import emulator, relative_error

TOLERANCE = 1e-2

rng = np.random.RandomState(11)


def half(a):
    return np.asarray(a, np.float16).astype(np.float32)


FILTER = half(rng.uniform(-0.5, 0.5, (1, 1, 8, 8)))
FILTER3 = half(rng.uniform(-0.5, 0.5, (3, 3, 8, 8)))
DEPTHWISE = half(rng.uniform(-0.5, 0.5, (3, 3, 8, 1)))
WEIGHT = half(rng.uniform(-0.5, 0.5, (8, 8)))
VECTOR = half(rng.uniform(0.5, 1.5, (8,)))
X = half(rng.uniform(-1, 1, (1, 4, 4, 8)))
X_SHAPE = [1, 4, 4, 8]


def batch_norm(tf, data, **given):
    # scale, offset, mean and variance: one of them may be the shared constant
    p = {"scale": VECTOR, "offset": VECTOR[::-1].copy(), "mean": VECTOR * 0.1, "variance": VECTOR + 0.2}
    c = {k: given.get(k, None) for k in p}
    c = {k: v if v is not None else tf.constant(p[k], name="bn_" + k) for k, v in c.items()}
    return tf.compat.v1.nn.fused_batch_norm(data, c["scale"], c["offset"], c["mean"], c["variance"],
                                            is_training=False)[0]


def conv(tf, x):
    return tf.nn.conv2d(x, tf.constant(FILTER, name="w"), [1, 1, 1, 1], "VALID")


# The fused readers of the shared constant `c` (8 values): each gives the output "o1".
FUSED = {
    "conv bias": lambda tf, x, c: tf.nn.bias_add(conv(tf, x), c),
    "conv bias relu": lambda tf, x, c: tf.nn.relu(tf.nn.bias_add(conv(tf, x), c)),
    "depthwise bias": lambda tf, x, c: tf.nn.bias_add(
        tf.nn.depthwise_conv2d_native(x, tf.constant(DEPTHWISE, name="w"), [1, 1, 1, 1], "SAME"), c),
    "matmul bias": lambda tf, x, c: tf.reshape(
        tf.nn.bias_add(tf.matmul(tf.reshape(x, [16, 8]), tf.constant(WEIGHT, name="w2")), c), X_SHAPE),
    "batch-norm scale": lambda tf, x, c: batch_norm(tf, tf.nn.relu(x), scale=c),
    "batch-norm offset": lambda tf, x, c: batch_norm(tf, conv(tf, x), offset=c),
    "batch-norm mean": lambda tf, x, c: batch_norm(tf, conv(tf, x), mean=c),
}

# The copies of the shared constant: each gives the output "o2", or names the constant itself.
COPIES = {
    "ConcatV2": lambda tf, x, c: tf.concat([c, tf.reshape(tf.slice(x, [0, 0, 0, 0], [1, 1, 1, 8]), [8])], 0, name="o2"),
    "Pack": lambda tf, x, c: tf.stack([c, tf.reduce_sum(x, [0, 1, 2])], name="o2"),
    "graph output": lambda tf, x, c: None,
}


def build_shared(fused, copy, order):
    """The graph of one form and its output names: the copy made before the fused reader, or after."""
    names = ["o1", "o2" if copy != "graph output" else "c"]

    def build(tf):
        x = tf.compat.v1.placeholder(tf.float32, X_SHAPE, name="x")
        c = tf.constant(VECTOR, name="c")
        if order == "copy first":
            COPIES[copy](tf, x, c)
            tf.identity(FUSED[fused](tf, x, c), name="o1")
        else:
            tf.identity(FUSED[fused](tf, x, c), name="o1")
            COPIES[copy](tf, x, c)
    return build, names


def weight_bytes(image):
    from emulator.image import load
    return len(load(str(image)).weight)


def compile_and_compare(npuc, tf_graph, build, outputs, target, settings=None, feeds=None):
    """The largest relative error of the image's outputs beside TensorFlow's, and the weight bytes."""
    feeds = feeds or {"x": X}
    path, run = tf_graph(build)
    want = run(feeds, outputs)
    image = npuc(path, target, {k: list(v.shape) for k, v in feeds.items()}, outputs, settings, form="bin")
    results = emulator.run(str(image), {i: v for i, v in enumerate(feeds.values())})
    # the outputs lie one after another in the output area, in the order named
    got = np.concatenate([np.asarray(v, np.float32).ravel() for v in results.values()])
    sizes = [int(np.size(w)) for w in want]
    assert got.size == sum(sizes)
    parts = np.split(got, np.cumsum(sizes)[:-1])
    errors = [relative_error(g, np.asarray(w, np.float32).ravel()) for g, w in zip(parts, want)]
    return max(errors), weight_bytes(image)


@pytest.fixture(autouse=True)
def strict_memory(monkeypatch):
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")


TARGETS = ["v120", "d180"]
SHARED_FORMS = [(f, c, o) for f in FUSED for c in COPIES for o in ("copy first", "fused first")]


@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("form", SHARED_FORMS, ids=lambda f: " ".join(f))
def test_a_constant_read_by_a_fused_reader_and_a_copy(npuc, tf_graph, target, form):
    build, outputs = build_shared(*form)
    error, _ = compile_and_compare(npuc, tf_graph, build, outputs, target)
    assert error < TOLERANCE


SETTINGS = [{"FUSE_BN": True}, {"COMPRESS": True}, {"MAX_CACHE_SIZE": 1024}]


@pytest.mark.parametrize("setting", SETTINGS, ids=lambda s: next(iter(s)))
@pytest.mark.parametrize("form", [(f, c, "fused first") for f in ("conv bias", "matmul bias", "batch-norm offset")
                                  for c in COPIES], ids=lambda f: " ".join(f))
def test_a_shared_constant_under_the_layout_settings(npuc, tf_graph, form, setting):
    build, outputs = build_shared(*form)
    for target in TARGETS:
        error, _ = compile_and_compare(npuc, tf_graph, build, outputs, target, setting)
        assert error < TOLERANCE, target


def test_a_one_value_bias_of_a_one_channel_convolution_read_as_a_scalar_too(npuc, tf_graph):
    x6 = half(rng.uniform(-1, 1, (1, 6, 6, 4)))
    w = half(rng.uniform(-0.5, 0.5, (3, 3, 4, 1)))

    def build(tf):
        x = tf.compat.v1.placeholder(tf.float32, [1, 6, 6, 4], name="x")
        b = tf.constant(np.float32([0.75]), name="b")
        tf.nn.bias_add(tf.nn.conv2d(x, tf.constant(w), [1, 1, 1, 1], "SAME"), b, name="o1")
        tf.multiply(x, b, name="o2")
    for target in TARGETS:
        error, _ = compile_and_compare(npuc, tf_graph, build, ["o1", "o2"], target, feeds={"x": x6})
        assert error < TOLERANCE, target


# ---- a fused reader's operand computed at run time: the BiasAdd is a step of its own ----

RUN_TIME_BIAS = {
    "conv": lambda tf, x, b: tf.nn.bias_add(conv(tf, x), b),
    "depthwise": lambda tf, x, b: tf.nn.bias_add(
        tf.nn.depthwise_conv2d_native(x, tf.constant(DEPTHWISE), [1, 1, 1, 1], "SAME"), b),
    "matmul": lambda tf, x, b: tf.nn.bias_add(tf.matmul(tf.reshape(x, [16, 8]), tf.constant(WEIGHT)), b),
}


@pytest.mark.parametrize("setting", [{}, {"FUSE_BN": True}, {"MAX_CACHE_SIZE": 1024}], ids=lambda s: str(s))
@pytest.mark.parametrize("reader", list(RUN_TIME_BIAS))
def test_a_bias_computed_at_run_time(npuc, tf_graph, reader, setting):
    def build(tf):
        x = tf.compat.v1.placeholder(tf.float32, X_SHAPE, name="x")
        tf.identity(RUN_TIME_BIAS[reader](tf, x, tf.reshape(tf.reduce_mean(x, [0, 1, 2]), [8])), name="out")
    for target in TARGETS:
        error, _ = compile_and_compare(npuc, tf_graph, build, ["out"], target, setting)
        assert error < TOLERANCE, target


def test_a_bias_that_is_a_second_input_on_d180(npuc, tf_graph):
    y = half(rng.uniform(-1, 1, (8,)))

    def build(tf):
        x = tf.compat.v1.placeholder(tf.float32, X_SHAPE, name="x")
        b = tf.compat.v1.placeholder(tf.float32, [8], name="y")
        tf.identity(tf.nn.bias_add(conv(tf, x), b), name="out")
    error, _ = compile_and_compare(npuc, tf_graph, build, ["out"], "d180", feeds={"x": X, "y": y})
    assert error < TOLERANCE


# ---- a node that a fusion would absorb, named as an output ----

def consumed_conv(tf, x):
    tf.nn.bias_add(tf.nn.conv2d(x, tf.constant(FILTER3), [1, 1, 1, 1], "SAME", name="inner"),
                   tf.constant(VECTOR), name="o1")


def consumed_depthwise(tf, x):
    dw = tf.nn.depthwise_conv2d_native(x, tf.constant(DEPTHWISE), [1, 1, 1, 1], "SAME", name="inner")
    tf.nn.relu6(tf.nn.bias_add(dw, tf.constant(VECTOR)), name="o1")


def consumed_bias_add(tf, x):
    tf.nn.relu(tf.nn.bias_add(conv(tf, x), tf.constant(VECTOR), name="inner"), name="o1")


def consumed_matmul(tf, x):
    m = tf.matmul(tf.reshape(x, [16, 8]), tf.constant(WEIGHT), name="inner")
    tf.nn.bias_add(m, tf.constant(VECTOR), name="o1")


def consumed_filter(tf, x):
    tf.identity(batch_norm(tf, tf.nn.conv2d(x, tf.constant(FILTER, name="inner"), [1, 1, 1, 1], "VALID")), name="o1")


def consumed_conv_before_batch_norm(tf, x):
    tf.identity(batch_norm(tf, tf.nn.conv2d(x, tf.constant(FILTER), [1, 1, 1, 1], "VALID", name="inner")), name="o1")


def consumed_mean(tf, x):
    tf.identity(batch_norm(tf, conv(tf, x), mean=tf.constant(VECTOR * 0.1, name="inner")), name="o1")


CONSUMED = {
    "Conv2D before its BiasAdd": consumed_conv,
    "depthwise before its BiasAdd": consumed_depthwise,
    "BiasAdd before its Relu": consumed_bias_add,
    "MatMul before its BiasAdd": consumed_matmul,
    "filter of a batch-norm fold": consumed_filter,
    "Conv2D before its batch norm": consumed_conv_before_batch_norm,
    "batch-norm mean": consumed_mean,
}


@pytest.mark.parametrize("setting", [{}, {"FUSE_BN": True}, {"COMPRESS": True}, {"MAX_CACHE_SIZE": 1024}],
                         ids=lambda s: str(s))
@pytest.mark.parametrize("form", list(CONSUMED))
def test_a_node_a_fusion_would_absorb_named_as_an_output(npuc, tf_graph, form, setting):
    def build(tf):
        CONSUMED[form](tf, tf.compat.v1.placeholder(tf.float32, X_SHAPE, name="x"))
    for target in TARGETS:
        error, _ = compile_and_compare(npuc, tf_graph, build, ["o1", "inner"], target, setting)
        assert error < TOLERANCE, target


def test_a_weight_read_through_two_identities_under_compress(npuc, tf_graph):
    x6 = half(rng.uniform(-1, 1, (1, 6, 6, 4)))
    w = half(rng.uniform(-0.5, 0.5, (36, 8)))

    def build(tf):
        x = tf.compat.v1.placeholder(tf.float32, [1, 6, 6, 4], name="x")
        c = tf.constant(w, name="w")
        a = tf.nn.conv2d(x, tf.reshape(tf.identity(c), [3, 3, 4, 8]), [1, 1, 1, 1], "VALID")
        patch = tf.reshape(tf.slice(x, [0, 0, 0, 0], [1, 3, 3, 4]), [1, 36])
        tf.identity(a + tf.reshape(tf.matmul(patch, tf.identity(c)), [1, 1, 1, 8]), name="out")
    for setting in ({}, {"COMPRESS": True}):
        for target in TARGETS:
            error, _ = compile_and_compare(npuc, tf_graph, build, ["out"], target, setting, feeds={"x": x6})
            assert error < TOLERANCE, (target, setting)


# ---- views and copies of part of the shared constant (the load folds them into constants) ----

VIEWS = {
    "Pad": lambda tf, x, c: tf.pad(c, [[1, 2]], name="o2"),
    "StridedSlice": lambda tf, x, c: tf.identity(c[2:6], name="o2"),
    "Reshape": lambda tf, x, c: tf.reshape(c, [2, 4], name="o2"),
    "ConcatV2 of a slice": lambda tf, x, c: tf.concat(
        [c[1:5], tf.reshape(tf.slice(x, [0, 0, 0, 0], [1, 1, 1, 4]), [4])], 0, name="o2"),
    "Mul by a slice": lambda tf, x, c: tf.multiply(x[..., :4], c[2:6], name="o2"),
}


@pytest.mark.parametrize("setting", [{}, {"COMPRESS": True}], ids=lambda s: str(s))
@pytest.mark.parametrize("view", list(VIEWS))
@pytest.mark.parametrize("fused", ["conv bias", "depthwise bias", "matmul bias", "batch-norm offset"])
def test_a_view_of_a_constant_a_fused_reader_takes(npuc, tf_graph, fused, view, setting):
    def build(tf):
        x = tf.compat.v1.placeholder(tf.float32, X_SHAPE, name="x")
        c = tf.constant(VECTOR, name="c")
        tf.identity(FUSED[fused](tf, x, c), name="o1")
        VIEWS[view](tf, x, c)
    for target in TARGETS:
        error, _ = compile_and_compare(npuc, tf_graph, build, ["o1", "o2"], target, setting)
        assert error < TOLERANCE, target


# ---- a filter named as an output; a depthwise filter that is a part of a Split ----

@pytest.mark.parametrize("op", ["Conv2D", "MatMul"])
def test_a_weight_named_as_an_output_while_its_reader_is_split_for_the_weight_cache(npuc, tf_graph, op):
    """The weight cache splits the reader into parts whose weights fit; the weight itself,
    an output too, stays, and the image gives it and the reader's output."""
    def build(tf):
        x = tf.compat.v1.placeholder(tf.float32, X_SHAPE, name="x")
        if op == "Conv2D":
            k = tf.constant(FILTER3, name="k")
            tf.identity(tf.nn.conv2d(x, k, [1, 1, 1, 1], "SAME"), name="o1")
        else:
            k = tf.constant(WEIGHT, name="k")
            tf.reshape(tf.matmul(tf.reshape(x, [16, 8]), k), X_SHAPE, name="o1")
    for target in TARGETS:
        error, _ = compile_and_compare(npuc, tf_graph, build, ["o1", "k"], target, {"MAX_CACHE_SIZE": 64})
        assert error < TOLERANCE, target


@pytest.mark.parametrize("padding, strides", [("VALID", 1), ("SAME", 1), ("SAME", 2)])
@pytest.mark.parametrize("part", [0, 1])
def test_a_depthwise_filter_that_is_a_part_of_a_split_constant(npuc, tf_graph, part, padding, strides):
    """The filter's shape is the part's, by the compiler's own shape rules, so a SAME
    convolution gets TensorFlow's zeros as it does for a Const filter."""
    two = half(rng.uniform(-0.5, 0.5, (3, 3, 8, 2)))

    def build(tf):
        x = tf.compat.v1.placeholder(tf.float32, X_SHAPE, name="x")
        f = tf.split(tf.constant(two, name="k2"), 2, axis=3)[part]
        tf.identity(tf.nn.depthwise_conv2d(x, f, [1, strides, strides, 1], padding), name="o1")
    for target in TARGETS:
        error, _ = compile_and_compare(npuc, tf_graph, build, ["o1"], target)
        assert error < TOLERANCE, target
