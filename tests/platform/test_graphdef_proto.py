"""The compiler's own GraphDef classes against TensorFlow's: the same field numbers and
types, the same wire form both ways, tensors packed and decoded as TensorFlow does, the
operation signatures the package ships equal to TensorFlow's registry, and a frozen graph
read and compiled without TensorFlow's package."""

import json

import numpy as np
import pytest

from npu_compiler.platform import graph_transforms, graphdef_proto, graphdef_support, op_defs


def _fields(descriptor):
    return {f.name: (f.number, f.type, f.is_repeated, f.containing_oneof.name if f.containing_oneof else None,
                     (f.message_type or f.enum_type).name if (f.message_type or f.enum_type) else None)
            for f in descriptor.fields}


def _declared(descriptor, seen):
    """(own descriptor, TensorFlow's) of every message reached from `descriptor` that the
    schema declares with fields."""
    pairs = []
    if descriptor.full_name in seen:
        return pairs
    seen.add(descriptor.full_name)
    own = graphdef_proto.POOL.FindMessageTypeByName(graphdef_proto.PACKAGE + "." + descriptor.name) \
        if descriptor.name in graphdef_proto.SCHEMA else None
    if own is not None and graphdef_proto.SCHEMA[descriptor.name]:
        pairs.append((own, descriptor))
    if own is not None or descriptor.GetOptions().map_entry:
        for field in descriptor.fields:
            if field.message_type is not None:
                pairs += _declared(field.message_type, seen)
    return pairs


def test_schema_has_tensorflows_numbers_types_and_names(tf):
    from tensorflow.core.framework import graph_pb2, op_def_pb2, types_pb2
    seen = set()
    pairs = _declared(graph_pb2.GraphDef.DESCRIPTOR, seen) + _declared(op_def_pb2.OpList.DESCRIPTOR, seen)
    assert {own.name for own, _ in pairs} == {name for name, fields in graphdef_proto.SCHEMA.items() if fields}
    for own, theirs in pairs:
        mine, tfs = _fields(own), _fields(theirs)
        for name, (number, kind, repeated, oneof, type_name) in mine.items():
            assert name in tfs, (own.name, name)
            assert (number, kind, repeated, oneof) == tfs[name][:4], (own.name, name)
            if type_name in ("DataType",) or own.name in ("NodeDef", "NameAttrList") and name == "attr":
                assert type_name.endswith(tfs[name][4][-len(type_name):]) or tfs[name][4] == type_name
        # fields left out are ones no step reads; they travel as unknown fields
        assert set(tfs) - set(mine) <= {"handle_data", "experimental_full_type"}, own.name
    assert graphdef_proto.DATA_TYPES == {v.name: v.number for v in types_pb2.DataType.DESCRIPTOR.values
                                         if v.name in graphdef_proto.DATA_TYPES}
    assert set(graphdef_proto.DATA_TYPES) >= {"DT_FLOAT", "DT_HALF", "DT_INT32", "DT_INT64", "DT_BOOL", "DT_STRING"}


def _graph_of_every_kind(tf):
    """A TensorFlow GraphDef holding attributes of every kind, a function library and debug
    information (fields the compiler's classes keep unread)."""
    @tf.function
    def twice(v):
        return v * 2.0

    graph = tf.Graph()
    with graph.as_default():
        x = tf.placeholder(tf.float32, [1, 4, 4, 2], name="x")
        w = tf.constant(np.arange(18, dtype=np.float32).reshape(3, 3, 2, 1), name="w")
        y = tf.nn.conv2d(x, w, [1, 1, 1, 1], "SAME", name="conv")
        z = tf.strings.as_string(tf.reduce_sum(y, name="sum"), name="text")
        tf.identity(twice(y), name="out")
        tf.constant(["a", "bc"], name="strings")
        tf.constant(np.float16([1.5, -2.0]), name="halves")
        del z
    return graph.as_graph_def(add_shapes=True)


def test_a_graph_passes_between_the_classes_by_its_bytes(tf):
    tf_graph = _graph_of_every_kind(tf)
    assert len(tf_graph.library.function) == 1
    wire = tf_graph.SerializeToString(deterministic=True)
    own = graphdef_proto.own_graph_def(tf_graph)
    assert isinstance(own, graphdef_proto.GraphDef) and graphdef_proto.own_graph_def(own) is own
    assert own.SerializeToString(deterministic=True) == wire
    conv = next(n for n in own.node if n.name == "conv")
    assert (conv.attr["T"].type, list(conv.attr["strides"].list.i), conv.attr["padding"].s) == (1, [1] * 4, b"SAME")
    assert conv.attr["T"].WhichOneof("value") == "type" and conv.attr["_output_shapes"].list.shape[0].dim[1].size == 4
    back = graphdef_proto.tensorflow_graph_def(own)
    assert type(back) is type(tf_graph) and back == tf_graph
    own.ClearField("library")
    assert not own.HasField("library")


@pytest.mark.parametrize("values", [
    np.float32(2.5), np.float32([[1.5, -2.0], [3.0, 4.0]]), np.float32([7.0]), np.zeros([0, 3], np.float32),
    np.int32([1, -2, 3]), np.int32(9), np.int64([1 << 40, -5]), np.int64([3]), np.bool_([True, False, True]),
    np.bool_(True), np.float16([1.5, -0.25, 65504.0]), np.float16(0.5), np.float64([0.1, 1e300]),
    np.uint8([0, 255]), np.int8([-128, 5]), np.int16([300]), np.uint16([65535, 1]), np.uint32([1 << 31]),
    np.uint64([1 << 63, 2]),
])
def test_tensors_pack_and_decode_as_tensorflow_does(tf, values):
    theirs = tf.make_tensor_proto(values)
    ours = graph_transforms.tensor_proto(values, graphdef_proto.TensorProto)
    assert ours.SerializeToString(deterministic=True) == theirs.SerializeToString(deterministic=True)
    decoded = graph_transforms.make_ndarray(ours)
    expected = tf.make_ndarray(theirs)
    assert decoded.dtype == expected.dtype and decoded.shape == expected.shape
    np.testing.assert_array_equal(decoded, expected)


@pytest.mark.parametrize("dtype, field, listed, shape", [
    # a typed list shorter than the element count repeats its last value; an empty one is zeros
    (1, "float_val", [1.5, 2.5], [2, 3]), (3, "int_val", [], [2, 2]), (9, "int64_val", [7], [4]),
    (10, "bool_val", [True], [3]), (19, "half_val", [0x3C00], [2]), (4, "int_val", [3, 4], [2]),
])
def test_typed_lists_decode_as_tensorflow_reads_them(tf, dtype, field, listed, shape):
    ours = graphdef_proto.TensorProto(dtype=dtype)
    for size in shape:
        ours.tensor_shape.dim.add().size = size
    getattr(ours, field).extend(listed)
    theirs = tf.make_tensor_proto(0).__class__.FromString(ours.SerializeToString())
    np.testing.assert_array_equal(graph_transforms.make_ndarray(ours), tf.make_ndarray(theirs))
    assert graph_transforms.make_ndarray(ours).dtype == tf.make_ndarray(theirs).dtype


def test_a_string_tensor_is_decoded_by_tensorflow(tf):
    theirs = tf.make_tensor_proto(np.array([b"ab", b"c"], dtype=object))
    ours = graphdef_proto.TensorProto.FromString(theirs.SerializeToString())
    np.testing.assert_array_equal(graph_transforms.make_ndarray(ours), tf.make_ndarray(theirs))


def _stripped(op_def):
    op_def = type(op_def).FromString(op_def.SerializeToString())
    op_def.ClearField("summary")
    op_def.ClearField("description")
    for arg in list(op_def.input_arg) + list(op_def.output_arg):
        arg.ClearField("description")
    for attr in op_def.attr:
        attr.ClearField("description")
    return op_def.SerializeToString(deterministic=True)


def test_shipped_signatures_are_tensorflows_for_every_factory_type(tf):
    """op_defs.pb holds TensorFlow's signature of every type the factories build and the
    load reads (rewrite it with tools/write_op_defs.py when a factory gains a type)."""
    from tensorflow.python.framework import op_def_registry
    from npu_compiler.d100 import ops
    from npu_compiler.v150 import graphdef_layers
    types = set(graphdef_layers.OpsFactory.OPS_MAP) | set(ops.OpsFactory.OPS_MAP) | set(op_defs.LOAD_TYPES)
    shipped = {op.name: op for op in graphdef_proto.OpList.FromString(op_defs.TABLE.read_bytes()).op}
    registered = {t: op_def_registry.get(t) for t in types}
    assert set(shipped) == {t for t, op in registered.items() if op is not None}
    for name, op in shipped.items():
        assert _stripped(op) == _stripped(registered[name]), name
    assert op_defs.op_def("Conv2D") is op_defs.op_def("Conv2D")
    # a type outside the table is asked of TensorFlow's registry
    assert op_defs.op_def("Bitcast").name == "Bitcast" and op_defs.op_def("NoSuchOperation") is None


# A compile in a fresh interpreter as npuc runs it: whether TensorFlow's package was imported,
# and what npuc printed.
COMPILE = r'''
import contextlib, io, json, sys
from npu_compiler import cli
out = io.StringIO()
with contextlib.redirect_stdout(out):
    status = cli.main(%r)
print(json.dumps({"status": status, "tensorflow": "tensorflow" in sys.modules, "out": out.getvalue()}))
'''


def exp_model(tf):
    """A model whose constant subgraph has an Exp, which the compiler's own evaluator folds."""
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    tf.add(x, tf.exp(tf.constant([0.0, 1.0, 2.0, 3.0]), name="e"), name="out")


def select_model(tf):
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    tf.where(tf.constant([True], name="c"), x, tf.constant(np.full([1, 4], 0.25, np.float32), name="quarter"),
             name="out")


def fill_model(tf):
    """A Select of a constant Fill: the compile's own folding computes the Fill."""
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    tf.where(tf.constant([True], name="c"), x, tf.fill([1, 4], 0.25, name="quarter"), name="out")


def shape_slice_model(tf, batch=1):
    """A Select of a Fill whose dims are a StridedSlice of the input's shape, cast: the
    loader folds them when the input's shape is known, the first generation's Shape,
    StridedSlice and Cast compute them when it is not (batch None)."""
    x = tf.placeholder(tf.float32, [batch, 4], name="x")
    dims = tf.cast(tf.strided_slice(tf.shape(x), [0], [2], [1]), tf.int64)
    tf.where(tf.constant([True], name="c"), x, tf.fill(dims, 0.25), name="out")


def shape_arithmetic_model(tf):
    """A Reshape to a shape of integer arithmetic, Pack and ConcatV2 of constants, as Keras's
    UpSampling2D writes its shapes: the compile's own folding computes them."""
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    shape = tf.concat([tf.constant([1]), tf.stack([tf.constant(2) * tf.constant(2)])], 0)
    tf.add(tf.reshape(x, shape), 1.0, name="out")


def range_matmul_model(tf):
    """A Range (a while loop's TensorArray indexes) and a MatMul of a zero state by a kernel
    (a recurrent layer's first step): the compile's own folding computes them."""
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    kernel = tf.constant(np.linspace(-1, 1, 12, dtype=np.float32).reshape(3, 4))
    steps = tf.cast(tf.range(0, 8, 2), tf.float32)
    tf.add(x + steps, tf.matmul(tf.zeros([1, 3]), kernel), name="out")


def while_gru_model(tf):
    """A GRU as a v1 while loop over three steps read from a TensorArray, whose indexes are a
    Range of constants: the compile's own folding computes it on d100."""
    from tensorflow.python.ops import control_flow_util
    was_v2 = control_flow_util.ENABLE_CONTROL_FLOW_V2
    tf.disable_control_flow_v2()
    try:
        x = tf.placeholder(tf.float32, [1, 4], name="x")
        inputs = tf.TensorArray(tf.float32, size=3).unstack(tf.stack([x, x * 0.5, x * 0.25]))
        gates = tf.constant(np.linspace(-0.5, 0.5, 64, dtype=np.float32).reshape(8, 8))
        candidate = tf.constant(np.linspace(0.5, -0.5, 32, dtype=np.float32).reshape(8, 4))

        def body(t, h):
            xt = inputs.read(t)
            z, r = tf.split(tf.sigmoid(tf.matmul(tf.concat([xt, h], 1), gates)), 2, 1)
            c = tf.tanh(tf.matmul(tf.concat([xt, r * h], 1), candidate))
            return t + 1, z * h + (1.0 - z) * c
        _, y = tf.while_loop(lambda t, h: tf.less(t, 3), body, [tf.constant(0), tf.zeros([1, 4])])
        tf.identity(y, name="out")
    finally:
        if was_v2:
            tf.enable_control_flow_v2()


def identity_n_model(tf):
    """TensorFlow 2's IdentityN (as Keras wraps its swish activations): dropped at load, after
    the check against its signature."""
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    a, b = tf.identity_n([x, tf.nn.relu(x)])
    tf.add(a, b, name="out")


def two_input_model(tf):
    """Two inputs joined into a product by constant weights (Keras's Concatenate and Dense),
    whose rewrite as a convolution needs the join's shape."""
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    y = tf.placeholder(tf.float32, [1, 4], name="y")
    joined = tf.concat([x, y], 1)
    tf.matmul(joined, tf.constant(np.linspace(-1, 1, 24, dtype=np.float32).reshape(8, 3)), name="out")


def relu_filter_model(tf):
    """A depthwise convolution whose filter is a Relu of a Const: the load folds the Relu."""
    x = tf.placeholder(tf.float32, [1, 4, 4, 2], name="x")
    kernel = tf.nn.relu(tf.constant(np.linspace(-1, 1, 18, dtype=np.float32).reshape(3, 3, 2, 1)))
    tf.nn.depthwise_conv2d_native(x, kernel, [1, 1, 1, 1], "VALID", name="out")


@pytest.mark.parametrize("target, model, imports", [
    ("v120", None, False), ("d180", None, False), ("d100", select_model, False), ("d100", fill_model, False),
    ("d100", shape_slice_model, False), ("d100", lambda tf: shape_slice_model(tf, None), False),
    ("v120", shape_arithmetic_model, False), ("v120", range_matmul_model, False), ("d100", while_gru_model, False),
    ("v120", identity_n_model, False), ("d180", identity_n_model, False), ("d180", two_input_model, False),
    ("v120", relu_filter_model, False), ("v120", exp_model, False),
])
def test_a_compile_imports_tensorflow_only_for_its_answer(python, tmp_path, write_graph, target, model, imports):
    from npu_compiler.cli import EXAMPLE_MODEL
    if model is None:
        argv = ["--model", EXAMPLE_MODEL, "--input", "input=1,16,16,3", "--output", "output"]
    else:
        shape = "1,4,4,2" if model is relu_filter_model else "1,4"
        argv = ["--model", str(write_graph(tmp_path / "m.pb", model)), "--input", "x=" + shape, "--output", "out"]
    done = python(COMPILE % (argv + ["--target", target, "-o", str(tmp_path / "m.bin"), "--verbose"]))
    assert done.returncode == 0, done.stderr[-2000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["status"] == 0, report["out"][-2000:]
    assert report["tensorflow"] is imports
    said = [line for line in report["out"].splitlines()
            if line.startswith(("[INFO] TensorFlow imported for ", "[INFO] constant folding by TensorFlow"))]
    assert said == []


@pytest.mark.parametrize("dims, value", [([1, 4], 0.25), ([2, 3, 1], -1.5), ([0, 3], 2.0), ([], 7.0)])
def test_a_constant_fill_folds_to_tensorflows_value(tf, dims, value):
    """The compile's own folding computes it (and the Sum reading it)."""
    graph = tf.Graph()
    with graph.as_default():
        x = tf.placeholder(tf.float32, [None], name="x")
        filled = tf.fill(tf.constant(dims, tf.int32), value, name="filled")
        tf.add(x, tf.reduce_sum(filled), name="out")
        with tf.Session() as session:
            expected = session.run(filled)
    assert_folded_to(graph, "filled", expected)


def assert_folded_to(graph, name, expected):
    """The load of `graph` (input "x") leaves node `name` a Const of TensorFlow's value."""
    from npu_compiler.platform.graphdef_rewrite import load_transforms
    folded = load_transforms(graph.as_graph_def(), ["x"], [name])
    (node,) = [n for n in folded.node if n.name == name]
    assert node.op == "Const"
    got = graph_transforms.make_ndarray(node.attr["value"].tensor)
    assert got.dtype == expected.dtype and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)


# (value, begin, end, strides, masks) of tf.strided_slice: a shape's entries, reversed, a
# scalar shrunk out of it, an empty slice, a float32 value with an ellipsis and a new axis
SLICES = [
    (np.array([1, 4, 4, 2], np.int32), [1], [3], [1], {}),
    (np.array([1, 4, 4, 2], np.int64), [0], [0], [-1], {"begin_mask": 1, "end_mask": 1}),
    (np.array([1, 4, 4, 2], np.int32), [-1], [0], [1], {"shrink_axis_mask": 1}),
    (np.array([3, 5], np.int32), [2], [1], [1], {}),
    (np.arange(24, dtype=np.float32).reshape(2, 3, 4), [0, 1, 0], [0, 3, 0], [1, 1, -2],
     {"ellipsis_mask": 1, "new_axis_mask": 4}),
    (np.arange(24, dtype=np.float32).reshape(2, 3, 4), [1, 0, 1], [2, 0, 3], [1, -2, 1],
     {"begin_mask": 2, "end_mask": 2, "shrink_axis_mask": 1}),
]


@pytest.mark.parametrize("value, begin, end, strides, masks", SLICES)
def test_a_constant_strided_slice_folds_to_tensorflows_value(tf, value, begin, end, strides, masks):
    """The compile's own folding computes it: TensorFlow is handed nothing."""
    graph = tf.Graph()
    with graph.as_default():
        x = tf.placeholder(tf.as_dtype(value.dtype), [None], name="x")
        sliced = tf.strided_slice(tf.constant(value), begin, end, strides, name="sliced", **masks)
        tf.identity(tf.reshape(sliced, [-1])[:1] + x[:1], name="out")
        with tf.Session() as session:
            expected = session.run(sliced)
    assert_folded_to(graph, "sliced", expected)


# (what, the folded value built by tf.compat.v1 graph code) of the integer arithmetic, Range,
# Pack, ConcatV2 and moves the compile's own folding computes: int32 wrapping as TensorFlow's,
# floor division and modulus of negative operands, broadcasting, negative axes
STRUCTURE = [
    ("range", lambda tf: tf.range(0, 7, 2)),
    ("range int64 downward", lambda tf: tf.range(tf.constant(10, tf.int64), 1, -3)),
    ("range empty", lambda tf: tf.range(3, 3)),
    ("mul wraps", lambda tf: tf.constant([2 ** 30, 3, -7]) * tf.constant(4)),
    ("add sub", lambda tf: tf.constant([5, -2]) + tf.constant([[1], [2]]) - tf.constant(3)),
    ("floordiv", lambda tf: tf.math.floordiv(tf.constant([7, -7, 8, -8]), tf.constant([-2, 2, 3, -3]))),
    ("floormod", lambda tf: tf.math.floormod(tf.constant([7, -7, 8, -8], tf.int64), tf.constant(-3, tf.int64))),
    ("max min neg", lambda tf: -tf.minimum(tf.maximum(tf.constant([1, 9, -4]), tf.constant(0)), tf.constant(5))),
    ("pack scalars", lambda tf: tf.stack([tf.constant(1), tf.constant(2) * tf.constant(3), tf.constant(-1)])),
    ("pack vectors last axis", lambda tf: tf.stack([tf.constant([1, 2, 3]), tf.constant([4, 5, 6])], axis=-1)),
    ("pack floats", lambda tf: tf.stack([tf.constant([0.5, 1.5]), tf.constant([-2.0, 3.25])], axis=1)),
    ("concat", lambda tf: tf.concat([tf.constant([1]), tf.constant([2, 3]), tf.constant([4])], 0)),
    ("concat floats axis -1", lambda tf: tf.concat([tf.constant([[1.0], [2.0]]), tf.constant([[3.0, 4.0], [5.0, 6.0]])], -1)),
    ("reshape ints", lambda tf: tf.reshape(tf.constant([1, 2, 3, 4, 5, 6]) * tf.constant(2), [2, -1])),
    ("expand squeeze ints", lambda tf: tf.squeeze(tf.expand_dims(tf.constant([3, 4], tf.int64), 0), [0])),
    ("zero state matmul", lambda tf: tf.matmul(tf.zeros([1, 5]), tf.constant(-np.arange(15, dtype=np.float32).reshape(5, 3)))),
]


@pytest.mark.parametrize("what, build", STRUCTURE, ids=[what for what, _ in STRUCTURE])
def test_constant_shape_arithmetic_folds_to_tensorflows_value(tf, what, build):
    """The compile's own folding computes it, equal to TensorFlow's value: TensorFlow is handed nothing."""
    graph = tf.Graph()
    with graph.as_default():
        folded = tf.identity(build(tf), name="folded")
        x = tf.placeholder(folded.dtype, [None], name="x")
        tf.identity(tf.reshape(folded, [-1])[:1] + x[:1], name="out")
        with tf.Session() as session:
            expected = session.run(folded)
    assert_folded_to(graph, "folded", expected)


@pytest.mark.parametrize("rows, inner, cols, transpose_a, transpose_b", [
    (1, 48, 96, False, False), (4, 33, 7, True, False), (3, 64, 5, False, True), (2, 1, 3, True, True)])
def test_a_constant_matmul_folds_to_tensorflows_value(tf, rows, inner, cols, transpose_a, transpose_b):
    """The compile's own folding computes a MatMul of constants (a recurrent layer's first
    step): each element its products summed in double precision and rounded once, which
    TensorFlow's float32 sums in the order of its blocking come within a few steps of the
    last place of (relative to the sum of the products' magnitudes); a zero row gives zeros."""
    rng = np.random.default_rng(rows * 100 + inner)
    a = rng.standard_normal([inner, rows] if transpose_a else [rows, inner]).astype(np.float32)
    b = rng.standard_normal([cols, inner] if transpose_b else [inner, cols]).astype(np.float32)
    a[0] = 0.0  # a zero row (or column) of products
    graph = tf.Graph()
    with graph.as_default():
        product = tf.matmul(tf.constant(a), tf.constant(b), transpose_a=transpose_a, transpose_b=transpose_b,
                            name="product")
        x = tf.placeholder(tf.float32, [None], name="x")
        tf.identity(tf.reshape(product, [-1])[:1] + x[:1], name="out")
        with tf.Session() as session:
            expected = session.run(product)
    from npu_compiler.platform.graphdef_rewrite import load_transforms
    (node,) = [n for n in load_transforms(graph.as_graph_def(), ["x"], ["product"]).node if n.name == "product"]
    assert node.op == "Const"
    got = graph_transforms.make_ndarray(node.attr["value"].tensor)
    assert got.dtype == np.float32 and got.shape == expected.shape
    magnitude = np.abs(a.T if transpose_a else a).astype(np.float64) @ np.abs(b.T if transpose_b else b)
    assert np.all(np.abs(got.astype(np.float64) - expected) <= 4 * np.finfo(np.float32).eps * magnitude)
    exact = (a.T if transpose_a else a).astype(np.float64) @ (b.T if transpose_b else b)
    np.testing.assert_array_equal(got, exact.astype(np.float32))
    # a zero sum is +0, as TensorFlow's kernel gives it without transposes
    assert not np.signbit(got[got == 0]).any()
    if not transpose_a and not transpose_b:
        np.testing.assert_array_equal(np.signbit(got[expected == 0]), np.signbit(expected[expected == 0]))


@pytest.mark.parametrize("op, build, shape", [
    ("Range", lambda tf: tf.range(0, 2 ** 28, name="big"), "[268435456]"),
    ("MatMul", lambda tf: tf.matmul(tf.ones([20000, 1]), tf.ones([1, 20000]), name="big"), "[20000, 20000]"),
], ids=["range", "matmul"])
def test_a_constant_range_or_product_beyond_an_address_space_is_refused_before_it_is_made(tf, op, build,
                                                                                          shape):
    """Refused by the compile's own folding, naming the node, before any element is made."""
    graph = tf.Graph()
    with graph.as_default():
        big = build(tf)
        x = tf.placeholder(big.dtype, [None], name="x")
        tf.identity(tf.reshape(big, [-1])[:1] + x[:1], name="out")
    from npu_compiler.platform.graphdef_rewrite import load_transforms
    with pytest.raises(AssertionError) as refused:
        load_transforms(graph.as_graph_def(), ["x"], ["out"])
    assert str(refused.value).startswith("[ERROR] node 'big' (%s) gives a tensor of shape %s: " % (op, shape))
