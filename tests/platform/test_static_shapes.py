"""Static shapes of the typed graph (the rewrites' own shape inference), checked against
the shapes TensorFlow infers when it imports the same GraphDef: wherever the typed
graph gives a shape it is TensorFlow's, and it gives one for every tensor of the
operation types it knows once the shapes they read are fully known."""
import numpy as np
import pytest

RNG = np.random.default_rng(5)


def const(tf, shape, name=None):
    return tf.constant(RNG.standard_normal(shape).astype(np.float32), name=name)


def graph_of(tf, build):
    graph = tf.Graph()
    with graph.as_default():
        build(tf)
    return graph.as_graph_def()


def convolutions(tf):
    x = tf.placeholder(tf.float32, [1, 13, 11, 4], name="x")
    tf.nn.conv2d(x, const(tf, [3, 3, 4, 6]), [1, 2, 2, 1], "SAME", name="same_s2")
    tf.nn.conv2d(x, const(tf, [3, 2, 4, 6]), [1, 2, 3, 1], "VALID", name="valid_s23")
    tf.nn.conv2d(x, const(tf, [3, 3, 4, 2]), [1, 1, 1, 1], "VALID", dilations=[1, 2, 3, 1], name="dilated")
    tf.nn.depthwise_conv2d_native(x, const(tf, [5, 5, 4, 3]), [1, 2, 2, 1], "SAME", name="dw")
    tf.nn.max_pool(x, [1, 3, 3, 1], [1, 2, 2, 1], "VALID", name="max")
    tf.nn.avg_pool(x, [1, 2, 2, 1], [1, 2, 2, 1], "SAME", name="avg")


def elementwise(tf):
    x = tf.placeholder(tf.float32, [1, 5, 5, 3], name="x")
    y = tf.nn.bias_add(tf.nn.relu6(x), const(tf, [3]), name="bias")
    tf.add(y, const(tf, [5, 1, 3]), name="add_broadcast")
    tf.multiply(const(tf, []), y, name="mul_scalar")
    tf.math.squared_difference(y, const(tf, [1, 1, 1, 3]), name="sqdiff")
    tf.sigmoid(tf.nn.softmax(y), name="sigmoid")
    bn = tf.raw_ops.FusedBatchNormV3(x=y, scale=const(tf, [3]), offset=const(tf, [3]), mean=const(tf, [3]),
                                     variance=tf.abs(const(tf, [3])), is_training=False, name="bn")
    tf.identity(bn[0], name="bn_out")


def reshapes(tf):
    x = tf.placeholder(tf.float32, [1, 4, 6, 8], name="x")
    tf.reshape(x, [1, -1, 8], name="reshape_infer")
    tf.reshape(x, [24, 8], name="reshape_plain")
    tf.reduce_mean(x, [1, 2], name="mean")
    tf.reduce_sum(x, [-1], keepdims=True, name="sum_keep")
    tf.reduce_max(x, 0, name="max_scalar_axis")
    tf.pad(x, [[0, 0], [1, 2], [0, 3], [0, 0]], name="pad")
    tf.squeeze(tf.reshape(x, [1, 4, 1, 48]), name="squeeze_all")
    tf.squeeze(tf.reshape(x, [1, 4, 1, 48]), [2], name="squeeze_one")


def products(tf):
    a = tf.placeholder(tf.float32, [1, 6], name="a")
    tf.matmul(a, const(tf, [6, 5]), name="plain")
    tf.matmul(a, const(tf, [5, 6]), transpose_b=True, name="tb")
    tf.matmul(const(tf, [6, 3]), const(tf, [6, 2]), transpose_a=True, name="ta")


def joins(tf):
    """Two inputs joined (Keras's Concatenate), along each axis and a negative one, and the
    first version's Concat with its axis first."""
    x = tf.placeholder(tf.float32, [1, 8], name="x")
    y = tf.placeholder(tf.float32, [1, 4], name="y")
    tf.concat([x, y], 1, name="two_inputs")
    tf.matmul(tf.concat([x, y], -1), const(tf, [12, 3]), name="product_of_join")
    tf.concat([x, x, const(tf, [2, 8])], 0, name="rows")
    tf.raw_ops.Concat(concat_dim=tf.constant(1), values=[y, x], name="v1")


def windows(tf):
    """The slices, tiles and stacks of a run-time tensor (`tf.matmul(x[:, :4], W)`'s head)."""
    x = tf.placeholder(tf.float32, [2, 8, 6], name="x")
    tf.matmul(x[0, :, :4], const(tf, [4, 3]), name="head_product")
    tf.strided_slice(x, [0, 7, 1], [2, 0, 6], [1, -2, 2], shrink_axis_mask=1, name="strided")
    tf.identity(x[..., tf.newaxis, ::3], name="ellipsis_new_axis")
    tf.slice(x, [1, 2, 0], [1, -1, 3], name="slice")
    tf.tile(x, [2, 1, 3], name="tile")
    tf.expand_dims(x, -1, name="expand")
    tf.stack([x, x], axis=1, name="stack")
    tf.matmul(x, const(tf, [1, 6, 5]), name="batch_product")


@pytest.mark.parametrize("build, sized", [
    (windows, ["head_product", "strided", "ellipsis_new_axis", "slice", "tile", "expand", "stack", "batch_product"]),
    (convolutions, ["same_s2", "valid_s23", "dilated", "dw", "max", "avg"]),
    (elementwise, ["bias", "add_broadcast", "mul_scalar", "sqdiff", "sigmoid", "bn", "bn_out"]),
    (reshapes, ["reshape_infer", "reshape_plain", "mean", "sum_keep", "max_scalar_axis", "pad", "squeeze_all",
                "squeeze_one"]),
    (products, ["plain", "tb", "ta"]),
    (joins, ["two_inputs", "product_of_join", "rows", "v1"]),
])
def test_shapes_are_tensorflows(tf, static_shapes, build, sized):
    gd = graph_of(tf, build)
    ours, theirs = static_shapes.typed(gd), static_shapes.tensorflow(gd)
    assert not [n for n in sized if n not in ours]
    assert ours == {n: theirs[n] for n in ours}


def test_nothing_unknown_is_guessed(tf, static_shapes):
    """Unknown sizes, operation types outside its own rules and what reads them give no
    shape: the rewrite that asked leaves its node as it stands."""
    def build(tf):
        x = tf.placeholder(tf.float32, [None, 8], name="x")
        tf.nn.relu(x, name="batch_unknown")
        r = tf.placeholder(tf.float32, None, name="r")
        tf.nn.relu(r, name="rank_unknown")
        k = tf.placeholder(tf.float32, [2, 8], name="k")
        tf.nn.relu(tf.math.cumsum(k, name="cumsum"), name="after_cumsum")
        tf.split(k, 2, axis=1, name="split")
    gd = graph_of(tf, build)
    ours = static_shapes.typed(gd)
    assert "k" in ours
    assert not {"x", "batch_unknown", "r", "rank_unknown", "cumsum", "after_cumsum"} & set(ours)


@pytest.mark.parametrize("edit, broken", [
    (lambda n: n["add"].input.__setitem__(1, "wide"), "add"),            # [1, 4] + [5]: no broadcast
    (lambda n: n["conv"].attr["padding"].__setattr__("s", b"EXPLICIT"), "conv"),  # without its paddings
    (lambda n: n["conv"].input.__setitem__(1, "wide"), "conv"),          # not a 4-D filter
    (lambda n: n["x"].attr["shape"].shape.dim[3].__setattr__("size", 2), "conv"),  # the filter wants 3 channels
    (lambda n: n["join"].input.__setitem__(1, "wide"), "join"),        # [1, 4] beside [5]: ranks differ
    (lambda n: n["join"].input.__setitem__(1, "rows"), "join"),        # [1, 4] beside [2, 4] along axis 1
    (lambda n: n["join"].input.__setitem__(2, "axis_out"), "join"),    # axis 2 of rank 2
])
def test_inconsistent_graphs_give_no_shape(tf, static_shapes, edit, broken):
    """A graph TensorFlow refuses gives no shape where it is wrong: TensorFlow, asked
    then, words the refusal."""
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 5, 5, 3], name="x")
        c = tf.nn.conv2d(x, const(tf, [1, 1, 3, 4]), [1, 1, 1, 1], "VALID", name="conv")
        m = tf.reduce_mean(c, [1, 2], name="mean")
        tf.add(m, const(tf, [4]), name="add")
        tf.reshape(m, [2, 2], name="reshape")
        tf.concat([m, m], 1, name="join")
        const(tf, [5], name="wide")
        const(tf, [2, 4], name="rows")
        tf.constant(2, name="axis_out")
        tf.constant([5], name="bad_shape")
    gd = graph_of(tf, build)
    assert {"add", "conv", "reshape", "join"} <= set(static_shapes.typed(gd))
    edit({n.name: n for n in gd.node})
    assert broken not in static_shapes.typed(gd)
    with pytest.raises(ValueError):
        static_shapes.tensorflow(gd)


@pytest.mark.parametrize("target, words", [
    ("bad_shape", "[ERROR] node 'reshape' (Reshape): a tensor of shape [1, 4] (4 elements) cannot be reshaped to "
                  "shape [5]"),
    ("bad_perm", "[ERROR] node 'reshape' (Transpose): its permutation [1, 1] is no order of the 2 axes of its input "
                 "of shape [1, 4]"),
])
def test_a_reshape_or_transpose_tensorflow_refuses_is_refused_by_the_compilers_own_rules(tf, static_shapes, target,
                                                                                         words):
    """Where the input's shape and the target are known, the compiler's rules tell a wrong
    Reshape or Transpose themselves, in their own words; TensorFlow is not asked."""
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 4], name="x")
        tf.reshape(x, [2, 2], name="reshape")
        tf.constant([5], name="bad_shape")
        tf.constant([1, 1], name="bad_perm")
    gd = graph_of(tf, build)
    nodes = {n.name: n for n in gd.node}
    nodes["reshape"].input[1] = target
    if target == "bad_perm":
        nodes["reshape"].op = "Transpose"
        nodes["reshape"].attr["Tperm"].CopyFrom(nodes["reshape"].attr.pop("Tshape"))
    with pytest.raises(AssertionError) as e:
        static_shapes.typed(gd)
    assert str(e.value) == words


def test_a_cycle_gives_no_shape(tf, static_shapes):
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 4], name="x")
        a = tf.nn.relu(x, name="a")
        tf.nn.relu(a, name="b")
        tf.nn.relu(x, name="c")
    gd = graph_of(tf, build)
    named = {n.name: n for n in gd.node}
    named["a"].input[0] = "b"
    ours = static_shapes.typed(gd)
    assert "c" in ours and not {"a", "b"} & set(ours)


def parts(tf):
    """Each output of the kinds of several outputs: a Split, a SplitV, an Unpack (axes from
    either end)."""
    x = tf.placeholder(tf.float32, [2, 6, 4], name="x")
    tf.split(x, 3, axis=1, name="split")
    tf.split(x, [1, 3], axis=-1, name="split_v")
    tf.unstack(x, axis=-2, name="unpack")


def test_the_parts_of_a_split_are_tensorflows(tf, static_shapes):
    from npu_compiler.platform.graphdef_rewrite import RewriteGraph
    gd = graph_of(tf, parts)
    graph = tf.Graph()
    with graph.as_default():
        tf.import_graph_def(gd, name="")
    theirs = {t.name: t.shape.as_list() for op in graph.get_operations() if op.type in ("Split", "SplitV", "Unpack")
              for t in op.outputs}
    assert len(theirs) == 3 + 2 + 6
    ours = RewriteGraph(gd)._typed.static_shapes(sorted(theirs) + ["split:3", "unpack:6"])
    assert ours == theirs
