"""The node attributes the operator families read at construction, from the graph records'
attribute map (read in the node's bytes) and from TensorFlow's messages: the same fields."""
import pytest


@pytest.fixture
def tf():
    import tensorflow as module
    return module


def record_map(tf, attrs):
    """The graph records' attribute map of a node holding `attrs` (key: AttrValue)."""
    from npu_compiler.platform import graphdef_rewrite_core as core
    return core.node_attrs(tf.compat.v1.NodeDef(name="n", op="Any", attr=attrs).SerializeToString())


def attr(tf, **field):
    return tf.compat.v1.AttrValue(**field)


CASES = [
    ("OpsSqueeze", lambda tf: {"squeeze_dims": attr(tf, list=tf.compat.v1.AttrValue.ListValue(i=[0, -1]))},
     lambda op: op._squeeze_dims),
    ("OpsSqueeze", lambda tf: {}, lambda op: op._squeeze_dims),
    ("OpsMatMul", lambda tf: {"transpose_a": attr(tf, b=True), "transpose_b": attr(tf, b=False)},
     lambda op: (op._transpose_a, op._transpose_b)),
    ("OpsMatMul", lambda tf: {"transpose_b": attr(tf, b=True)}, lambda op: (op._transpose_a, op._transpose_b)),
    ("OpsBiasAdd", lambda tf: {"data_format": attr(tf, s=b"NCHW")}, lambda op: op._data_format),
    ("OpsStridedSlice", lambda tf: {"begin_mask": attr(tf, i=5), "end_mask": attr(tf, i=-3),
                                    "ellipsis_mask": attr(tf, i=0), "new_axis_mask": attr(tf, i=2),
                                    "shrink_axis_mask": attr(tf, i=1)},
     lambda op: (op._begin_mask, op._end_mask, op._shrink_axis_mask)),
    ("OpsStridedSlice", lambda tf: {"begin_mask": attr(tf, i=1)}, lambda op: (op._begin_mask, op._end_mask)),
    ("OpsSplit", lambda tf: {"num_split": attr(tf, i=3)}, lambda op: op._num_split),
    ("OpsUnpack", lambda tf: {"axis": attr(tf, i=-1), "num": attr(tf, i=4)}, lambda op: (op._dim, op._num)),
    ("OpsCast", lambda tf: {"SrcT": attr(tf, type=1), "DstT": attr(tf, type=3)},
     lambda op: (op._src_format, op._dst_format)),
]


@pytest.mark.parametrize("cls, attrs, fields", CASES,
                         ids=["squeeze", "squeeze all", "matmul", "matmul b", "bias add", "strided slice",
                              "strided slice one mask", "split", "unpack", "cast"])
def test_a_records_map_reads_as_tensorflows_messages(ops, tf, cls, attrs, fields):
    given = attrs(tf)
    ours, theirs = getattr(ops, cls)("n", record_map(tf, given)), getattr(ops, cls)("n", dict(given))
    assert fields(ours) == fields(theirs)
