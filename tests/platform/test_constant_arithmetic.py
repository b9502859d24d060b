"""Constant arithmetic evaluated in C++ gives TensorFlow's float32 results bit for bit where
TensorFlow's kernel is IEEE arithmetic, the same results on every machine where it is not
(Rsqrt, Reciprocal), and the folding hands TensorFlow only what C++ does not evaluate."""
import numpy as np
import pytest

from npu_compiler.platform import graphdef_rewrite_core as core

UNARY = ["Neg", "Abs", "Square", "Sqrt", "Relu", "Relu6"]
# the operand names of the kernels that do not call theirs x (and y)
OPERANDS = {"Relu": ("features",), "Relu6": ("features",)}
BINARY = ["Add", "AddV2", "Sub", "Mul", "RealDiv", "Div", "SquaredDifference", "Maximum", "Minimum"]
# (shape of x, shape of y): equal, broadcast both ways, scalars, trailing alignment
SHAPES = [((257,), (257,)), ((4, 1, 3), (5, 1)), ((37,), ()), ((), (2, 3)), ((2, 3, 4), (3, 4)), ((1,), (6, 1, 1))]
# zeros of both signs, infinities, NaN, denormals (TensorFlow flushes them) and the least normal
SPECIAL = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 1e-40, -3e-39, 1.1754944e-38, 3.4e38, -2.5], np.float32)


def sample(rng, shape):
    """Values across the whole float32 range, with the special ones at the front."""
    with np.errstate(over="ignore"):
        x = (rng.standard_normal(shape) * np.exp(rng.uniform(-88, 88, shape))).astype(np.float32)
    flat = x.reshape(-1)
    flat[:len(SPECIAL)] = SPECIAL[:flat.size]
    return x


def bits(array):
    return np.asarray(array, np.float32).view(np.uint32)


@pytest.mark.parametrize("op", UNARY + BINARY)
def test_results_are_tensorflows_bit_for_bit(op, tf):
    import tensorflow
    rng = np.random.default_rng(sum(map(ord, op)))
    kernel = getattr(tensorflow.raw_ops, op)
    graph = tensorflow.Graph()
    cases = []
    with graph.as_default():
        for x_shape, y_shape in (SHAPES if op in BINARY else [(s, None) for s in ((257,), (), (3, 5))]):
            operands = [sample(rng, x_shape)] + ([sample(rng, y_shape)] if y_shape is not None else [])
            names = dict(zip(OPERANDS.get(op, ("x", "y")), (tensorflow.constant(v) for v in operands)))
            cases.append((operands, kernel(**names)))
    with tensorflow.compat.v1.Session(graph=graph) as session:
        expected = session.run([t for _, t in cases])
    for (operands, _), want in zip(cases, expected):
        got = core.evaluate_constant(op, operands)
        assert got is not None and got.shape == want.shape
        if op in ("Maximum", "Minimum"):
            # of 0 and -0, which one TensorFlow's kernel gives depends on its vector path
            # (broadcast or not); both are the same value
            got, want = got + np.float32(0), want + np.float32(0)
        assert np.array_equal(bits(got), bits(want)), (op, [v.shape for v in operands])


def flushed(x):
    """`x` with its denormals read as zero, as TensorFlow's kernels read them."""
    return np.where(np.abs(x) < np.finfo(np.float32).tiny, np.copysign(np.float32(0), x), x).astype(np.float32)


@pytest.mark.parametrize("op, exact", [
    ("Rsqrt", lambda x: 1 / np.sqrt(x.astype(np.float64))),
    ("Reciprocal", lambda x: 1 / x.astype(np.float64)),
])
def test_estimated_kernels_are_computed_exactly(op, exact, tf):
    """TensorFlow's Rsqrt and Reciprocal refine the processor's estimate, whose bits differ
    between processors; folded here they are the exact value rounded to float32 (the same on
    every machine), a few steps at most from TensorFlow's."""
    import tensorflow
    rng = np.random.default_rng(7)
    x = sample(rng, (4099,))
    with np.errstate(all="ignore"):
        want = exact(flushed(x)).astype(np.float32)
        # the folding runs with tiny results flushed as TensorFlow's kernels write them
        want = flushed(want)
    got = core.evaluate_constant(op, [x])
    assert np.array_equal(bits(got), bits(want))
    graph = tensorflow.Graph()
    with graph.as_default():
        result = getattr(tensorflow.raw_ops, op)(x=tensorflow.constant(x))
    with tensorflow.compat.v1.Session(graph=graph) as session:
        theirs = session.run(result)
    # away from the ends of the range, where an estimate's refinement is no longer exact
    moderate = (np.abs(x) > 2.0 ** -100) & (np.abs(x) < 2.0 ** 100)
    steps = np.abs(bits(got)[moderate].astype(np.int64) - bits(theirs)[moderate].astype(np.int64))
    assert steps.max() <= 3


@pytest.mark.parametrize("op, shapes", [
    ("Exp", [(3,)]),
    ("Pow", [(3,), (3,)]),
    ("Add", [(3,)]),                   # wrong number of inputs: TensorFlow reports it
    ("Mul", [(2, 3), (4,)]),           # no broadcast
])
def test_what_is_not_evaluated_goes_back_to_tensorflow(op, shapes):
    assert core.constant_result_shape(op, shapes) is None
    assert core.evaluate_constant(op, [np.ones(s, np.float32) for s in shapes]) is None


def test_a_batch_norm_chain_folds_without_tensorflow(tf):
    """Keras' batch norm over constants: var + eps -> Rsqrt -> * gamma -> mean * that,
    beta - that, folded in C++ with no TensorFlow session; the folded constants are the
    float32 arithmetic of those steps, the scale within a step or two of TensorFlow's run."""
    from npu_compiler.platform.graph_transforms import TransformGraph
    rng = np.random.default_rng(3)
    channels = 11
    var, gamma, mean, beta = (rng.uniform(0.01, 3, channels).astype(np.float32) for _ in range(4))
    graph = tf.Graph()
    with graph.as_default():
        x = tf.placeholder(tf.float32, [1, 4, 4, channels], name="x")
        scale = tf.math.multiply(tf.math.rsqrt(tf.math.add(tf.constant(var), tf.constant(np.float32(1e-3)))),
                                 tf.identity(tf.constant(gamma)), name="scale")
        shift = tf.math.subtract(tf.constant(beta), tf.math.multiply(tf.constant(mean), scale), name="shift")
        tf.math.add(tf.math.multiply(x, scale), shift, name="y")
    with tf.Session(graph=graph) as session:
        theirs = session.run({"scale": "scale:0", "shift": "shift:0"})
    folded = {n.name: n for n in TransformGraph(graph.as_graph_def(), ["x"], ["y"],
                                                 ["strip_unused_nodes", "fold_constants"]).node}
    assert folded["scale"].op == folded["shift"].op == "Const"
    assert not any(n.op in ("Rsqrt", "Sub") for n in folded.values())
    scale = (gamma * (1 / np.sqrt((var + np.float32(1e-3)).astype(np.float64))).astype(np.float32))
    want = {"scale": scale, "shift": beta - mean * scale}
    for name in ("scale", "shift"):
        got = tf.make_ndarray(folded[name].attr["value"].tensor)
        assert np.array_equal(bits(got), bits(want[name])), name
    # a step of the scale may become many of a shift that cancels: the scale is compared
    steps = np.abs(bits(want["scale"]).astype(np.int64) - bits(theirs["scale"]).astype(np.int64))
    assert steps.max() <= 2
