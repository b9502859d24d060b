"""The rewrites' result written back as a GraphDef's bytes in C++, read by TensorFlow's own
classes: a node no rewrite changes comes back as it was, unknown fields, the function
library and the versions included; a rewrite changes the nodes it rewrites and no other;
the training-node removal's result holds the nodes only."""
import numpy as np
import pytest

# An unknown field of a NodeDef (field 99, a varint of 1) and of an AttrValue (field 50).
NODE_UNKNOWN = b"\x98\x06\x01"
ATTR_UNKNOWN = b"\x90\x03\x07"


def graph_with_extras(tf):
    """x -> Conv2D(w) -> Selu, read as "out": the convolution with an unknown field and an
    attribute holding one, the graph with a function library and versions."""
    from tensorflow.core.framework import attr_value_pb2, graph_pb2, node_def_pb2
    graph = tf.Graph()
    with graph.as_default():
        x = tf.placeholder(tf.float32, [1, 6, 6, 2], name="x")
        w = tf.constant(np.random.default_rng(1).standard_normal((3, 3, 2, 4)).astype(np.float32), name="w")
        conv = tf.nn.conv2d(x, w, [1, 1, 1, 1], "SAME", name="conv")
        tf.identity(tf.nn.selu(conv, name="selu"), name="out")
    gd = graph.as_graph_def()
    out = graph_pb2.GraphDef()
    out.versions.CopyFrom(gd.versions)
    function = out.library.function.add()
    function.signature.name = "helper"
    function.signature.output_arg.add(name="y", type=1)
    for node in gd.node:
        data = node.SerializeToString()
        if node.name == "conv":
            extra = attr_value_pb2.AttrValue.FromString(attr_value_pb2.AttrValue(s=b"note").SerializeToString() +
                                                        ATTR_UNKNOWN)
            node = node_def_pb2.NodeDef.FromString(data + NODE_UNKNOWN)
            node.attr["_note"].CopyFrom(extra)
            data = node.SerializeToString()
        out.node.add().MergeFromString(data)
    return out


def tf_parse(graph_def):
    from tensorflow.core.framework import graph_pb2
    return graph_pb2.GraphDef.FromString(graph_def.SerializeToString())


def canonical(message):
    return message.SerializeToString(deterministic=True)


@pytest.mark.parametrize("classes", ["tensorflow", "own"])
def test_a_graph_no_rewrite_changes_comes_back_byte_for_byte(tf, classes):
    from npu_compiler.platform.graphdef_proto import own_graph_def
    from npu_compiler.platform.graphdef_rewrite import RewriteGraph
    source = graph_with_extras(tf)
    given = source if classes == "tensorflow" else own_graph_def(source)
    written = RewriteGraph(given).graph_def()
    assert type(written) is type(given)
    assert canonical(tf_parse(written)) == canonical(source)
    conv = next(n for n in tf_parse(written).node if n.name == "conv")
    assert NODE_UNKNOWN in conv.SerializeToString() and ATTR_UNKNOWN in conv.attr["_note"].SerializeToString()


def test_a_rewrite_changes_its_nodes_alone(tf):
    """The SELU split writes new nodes in the Selu's place; every other node, the
    convolution's unknown fields included, and the graph's other fields are as read, in
    the result and in the graph rewritten in place."""
    from npu_compiler.platform.graphdef_rewrite import split_selu
    source = graph_with_extras(tf)
    before = {n.name: canonical(n) for n in source.node}
    for written in (split_selu(source, None), taken_in_place(source)):
        result = tf_parse(written)
        nodes = {n.name: n for n in result.node}
        assert "selu" in nodes and nodes["selu"].op == "Sub"
        for name in ("x", "w", "conv", "out"):
            assert canonical(nodes[name]) == before[name], name
        assert canonical(result.library) == canonical(source.library)
        assert canonical(result.versions) == canonical(source.versions)
        assert {n.name for n in result.node} - set(before), "the split adds nodes"
    assert {n.name: canonical(n) for n in source.node} == before  # the source is not changed


def taken_in_place(source):
    from npu_compiler.platform.graphdef_rewrite import RewriteGraph
    copy = type(source)()
    copy.CopyFrom(source)
    graph = RewriteGraph(copy)
    graph.split_selu()
    taken = graph.take_graph_def()
    assert taken is copy
    return taken


def test_the_training_node_removal_leaves_the_nodes_alone(tf):
    from npu_compiler.platform.graphdef_rewrite import RewriteGraph
    graph = RewriteGraph(graph_with_extras(tf))
    graph.remove_training_nodes(["out"])
    result = tf_parse(graph.graph_def())
    assert not result.HasField("library") and not result.HasField("versions")
    assert [n.name for n in result.node] == ["x", "w", "conv", "selu", "out"]


def test_new_constants_are_packed_as_tensorflow_packs_them(tf):
    """A folded batch norm's new filter and bias, read back by TensorFlow, hold the values
    TensorFlow computes from the graph as given."""
    from npu_compiler.platform.graphdef_rewrite import fold_batch_norms
    rng = np.random.default_rng(4)
    graph = tf.Graph()
    with graph.as_default():
        x = tf.placeholder(tf.float32, [1, 5, 5, 3], name="x")
        conv = tf.nn.conv2d(x, tf.constant(rng.standard_normal((3, 3, 3, 4)).astype(np.float32)), [1, 1, 1, 1],
                            "SAME")
        params = [tf.constant(rng.uniform(0.5, 1.5, 4).astype(np.float32)) for _ in range(4)]
        tf.identity(tf.compat.v1.nn.fused_batch_norm(conv, *params, is_training=False)[0], name="out")
    source = graph.as_graph_def()
    folded = tf_parse(fold_batch_norms(source))
    assert "FusedBatchNormV3" not in [n.op for n in folded.node]
    feed = {"x:0": rng.standard_normal((1, 5, 5, 3)).astype(np.float32)}
    results = []
    for graph_def in (source, folded):
        with tf.Graph().as_default() as g:
            tf.import_graph_def(graph_def, name="")
            with tf.Session(graph=g) as session:
                results.append(session.run("out:0", feed))
    np.testing.assert_allclose(results[1], results[0], rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("values", [
    np.arange(6, dtype=np.float32).reshape(2, 3), np.float32(2.5), np.array([-3], np.int32), np.int64(1 << 40),
    np.array([True, False, True]), np.array([1, 65535], np.uint16), np.float16(1.5), np.array([0.5, -2], np.float16),
    np.array([-1, 2], np.int8), np.array(7, np.uint8), np.zeros((0, 3), np.float64), np.array([1, 2], np.uint64),
])
def test_arrays_round_trip_through_the_records_tensorflow_writes(tf, values):
    """tensor_proto packs as tf.make_tensor_proto does, tensor_array decodes as
    tf.make_ndarray does, on the same arrays."""
    from npu_compiler.platform import graph_transforms
    from tensorflow.core.framework.tensor_pb2 import TensorProto
    theirs = tf.make_tensor_proto(values)
    ours = graph_transforms.tensor_proto(values, TensorProto)
    assert ours.SerializeToString(deterministic=True) == theirs.SerializeToString(deterministic=True)
    decoded = graph_transforms.tensor_array(theirs)
    expected = tf.make_ndarray(theirs)
    assert decoded.dtype == expected.dtype and decoded.shape == expected.shape
    assert decoded.tobytes() == expected.tobytes()
