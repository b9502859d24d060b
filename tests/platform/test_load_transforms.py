"""The load-time transforms on one typed graph (`load_transforms`) against the same steps
taken one at a time on GraphDefs: the graph-transform tool's strip and constant folding
(`TransformGraph`), TensorFlow's own `remove_training_nodes`, the tool again. The
GraphDefs must be the same byte for byte, and a refusal the same line."""
import numpy as np
import pytest

RNG = np.random.default_rng(7)
TRANSFORMS = ["strip_unused_nodes", "fold_constants"]


def stepwise(graph_def, inputs, outputs):
    from npu_compiler.platform.graph_transforms import TransformGraph
    from npu_compiler.platform.graphdef_rewrite import remove_training_nodes
    out = TransformGraph(graph_def, inputs, outputs, TRANSFORMS)
    out = remove_training_nodes(out, outputs)
    return TransformGraph(out, inputs, outputs, TRANSFORMS)


def outcome(transform, graph_def, inputs, outputs):
    """(serialized GraphDef, None) or (None, the refusal)."""
    before = graph_def.SerializeToString(deterministic=True)
    try:
        out = transform(graph_def, inputs, outputs).SerializeToString(deterministic=True)
    except AssertionError as e:
        out = None, str(e)
    else:
        out = out, None
    assert graph_def.SerializeToString(deterministic=True) == before
    return out


def same_as_stepwise(graph_def, inputs, outputs):
    from npu_compiler.platform.graphdef_rewrite import load_transforms
    ours = outcome(load_transforms, graph_def, inputs, outputs)
    assert ours == outcome(stepwise, graph_def, inputs, outputs)
    return ours


def const(tf, shape, name=None):
    return tf.constant(RNG.standard_normal(shape).astype(np.float32), name=name)


def batch_norm_arithmetic(tf):
    """A Keras batch norm as frozen: Rsqrt, products and sums, read through Identity chains
    of the variables' Consts."""
    x = tf.placeholder(tf.float32, [1, 4, 4, 3], name="x")
    gamma, beta, mean = (tf.identity(tf.identity(const(tf, [3])), name=n) for n in ("gamma", "beta", "mean"))
    variance = tf.abs(const(tf, [3]))
    scale = tf.math.rsqrt(variance + 0.001) * gamma
    y = x * scale + (beta - mean * scale)
    tf.nn.relu(y, name="out")


def shape_arithmetic(tf):
    """Integer values TensorFlow computes, read again in a later round."""
    x = tf.placeholder(tf.float32, [1, 6], name="x")
    w = tf.reshape(const(tf, [2, 3, 5]), tf.shape(const(tf, [6, 5])))
    tf.matmul(x, w * 2.0, name="out")


def training_nodes(tf):
    """CheckNumerics and Identity / StopGradient nodes: spliced out, or kept where they are
    protected, colocated with, read as a control input or given one."""
    x = tf.placeholder(tf.float32, [1, 8], name="x")
    r = tf.nn.relu(x)
    with tf.control_dependencies([tf.debugging.check_numerics(r, "relu", name="checked")]):
        a = tf.identity(tf.stop_gradient(r), name="plain")
    with tf.control_dependencies([a]):
        b = tf.identity(a * 2.0, name="with_control")
    c = tf.identity(b, name="read_as_control")
    with tf.control_dependencies([c]):
        d = tf.nn.relu(b, name="after_control")
    with tf.colocate_with(d):
        e = tf.identity(d, name="colocated")
    tf.identity(e + tf.identity(const(tf, [8]) * 3.0, name="folded_identity"), name="out")


def checked_constant(tf):
    """A constant read after a CheckNumerics folds only once training nodes are gone."""
    x = tf.placeholder(tf.float32, [1, 3], name="x")
    k = const(tf, [3])
    with tf.control_dependencies([tf.debugging.check_numerics(k, "k")]):
        k = tf.identity(k)
    tf.add(x, k * 2.0 + 1.0, name="out")


def unused_parts(tf):
    """Stripping: a branch the output does not need, a second input it does not read."""
    x = tf.placeholder(tf.float32, [1, 3], name="x")
    tf.placeholder(tf.float32, [1, 3], name="spare")
    tf.nn.relu(x, name="unused")
    tf.identity(tf.nn.relu(x) + const(tf, []) * const(tf, [3]), name="out")


def scaled_weights(tf):
    """Arithmetic over a constant larger than the values the typed graph reads: TensorFlow
    evaluates it, to the same bits as the C++ arithmetic of the steps one at a time."""
    x = tf.placeholder(tf.float32, [1, 300], name="x")
    w = tf.identity(const(tf, [300, 300])) * tf.math.rsqrt(tf.abs(const(tf, [300])) + 0.001)
    tf.matmul(x, w * 0.5 + 1.0, name="out")


def first_output_names(tf):
    """An input spelled "x:0" reads the same tensor as "x"."""
    x = tf.placeholder(tf.float32, [1, 3], name="x")
    i = tf.identity(x, name="spliced")
    tf.nn.relu(i, name="out")


@pytest.mark.parametrize("build, inputs", [
    (batch_norm_arithmetic, ["x"]),
    (shape_arithmetic, ["x"]),
    (training_nodes, ["x"]),
    (checked_constant, ["x"]),
    (unused_parts, ["x", "spare"]),
    (first_output_names, ["x"]),
    (scaled_weights, ["x"]),
])
def test_same_graph_as_the_steps_one_at_a_time(tf, build, inputs):
    graph = tf.Graph()
    with graph.as_default():
        build(tf)
    gd = graph.as_graph_def()
    if build is first_output_names:
        next(n for n in gd.node if n.name == "out").input[0] = "spliced:0"
    out, refusal = same_as_stepwise(gd, inputs, ["out"])
    assert refusal is None
    folded = type(gd)()
    folded.ParseFromString(out)
    ops = {n.name: n.op for n in folded.node}
    assert not {"CheckNumerics", "Rsqrt", "Shape"} & set(ops.values())
    assert len(folded.node) < len(gd.node)


def refusal_graph(tf, kind):
    x = tf.placeholder(tf.float32, [1, 3], name="x")
    if kind == "cycle":
        a = tf.nn.relu(x, name="a")
        tf.nn.relu(a, name="b")
        tf.identity(a, name="out")
    elif kind == "large computed":
        big = tf.fill([1 << 16, 1 << 11], 1.0) + 1.0  # 2^27 float32 elements: 512 MiB
        tf.add(x, tf.reduce_sum(big), name="out")
    elif kind == "large alias":
        z = tf.zeros([1 << 14, 1 << 13], name="z")  # written as a Const of one value
        tf.add(x, tf.reduce_sum(tf.identity(z)), name="out")
    else:
        tf.add(x, tf.add(const(tf, [3]), tf.math.rsqrt(tf.constant([1.0, 2.0, 3.0], name="k")), name="sum"), name="out")


@pytest.mark.parametrize("kind, words", [
    ("cycle", "[ERROR] constant folding: the graph has a cycle: 'a' reads 'b', 'b' reads 'a'"),
    ("large computed", "more than the 268435456 bytes of an NPU address space"),
    ("large alias", "more than the 268435456 bytes of an NPU address space"),
    ("shapes", "[ERROR] node 'sum'"),
])
def test_same_refusal_as_the_steps_one_at_a_time(tf, kind, words):
    graph = tf.Graph()
    with graph.as_default():
        refusal_graph(tf, kind)
    gd = graph.as_graph_def()
    if kind == "cycle":
        next(n for n in gd.node if n.name == "a").input[0] = "b"
    if kind == "shapes":  # [1, 3] + [2]: TensorFlow refuses once it evaluates the sum
        k = next(n for n in gd.node if n.name == "k")
        k.attr["value"].tensor.CopyFrom(tf.make_tensor_proto(np.float32([1, 2])))
    out, refusal = same_as_stepwise(gd, ["x"], ["out"])
    assert out is None and words in refusal and "\n" not in refusal


def test_a_colocation_that_is_no_text_is_refused_in_one_line(tf):
    """The typed graph reads "_class" as TensorFlow's training-node removal does, as text:
    bytes that are no UTF-8 end in one "[ERROR] " line, before any rewrite runs (the position
    is that within the name, "loc:@" taken off)."""
    from npu_compiler.platform.graphdef_rewrite import RewriteGraph
    graph = tf.Graph()
    with graph.as_default():
        training_nodes(tf)
    gd = graph.as_graph_def()
    colocated = next(n for n in gd.node if n.name == "colocated")
    del colocated.attr["_class"].list.s[:]
    colocated.attr["_class"].list.s.append(b"loc:@after\xff_control")
    with pytest.raises(AssertionError) as refused:
        RewriteGraph(gd)
    assert str(refused.value) == ("[ERROR] the graph: remove_training_nodes cannot be done: 'utf-8' codec can't "
                                  "decode byte 0xff in position 5: invalid start byte")
