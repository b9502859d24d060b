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


# A caller's dict of plain values (the host's stand-in for a node's map): each reads as the
# TensorFlow message it stands for, a number given for a type attribute as that type.
PLAIN = [
    ("OpsSqueeze", {"squeeze_dims": [0, -1]}, lambda tf: {"squeeze_dims": attr(
        tf, list=tf.compat.v1.AttrValue.ListValue(i=[0, -1]))}, lambda op: op._squeeze_dims),
    ("OpsMatMul", {"transpose_a": False, "transpose_b": True},
     lambda tf: {"transpose_a": attr(tf, b=False), "transpose_b": attr(tf, b=True)},
     lambda op: (op._transpose_a, op._transpose_b)),
    ("OpsBiasAdd", {"data_format": "NCHW"}, lambda tf: {"data_format": attr(tf, s=b"NCHW")},
     lambda op: op._data_format),
    ("OpsStridedSlice", {"begin_mask": 5, "end_mask": -3, "ellipsis_mask": 0, "new_axis_mask": 2,
                         "shrink_axis_mask": 1},
     lambda tf: {"begin_mask": attr(tf, i=5), "end_mask": attr(tf, i=-3), "ellipsis_mask": attr(tf, i=0),
                 "new_axis_mask": attr(tf, i=2), "shrink_axis_mask": attr(tf, i=1)},
     lambda op: (op._begin_mask, op._end_mask, op._shrink_axis_mask)),
    ("OpsCast", {"SrcT": 1, "DstT": 3}, lambda tf: {"SrcT": attr(tf, type=1), "DstT": attr(tf, type=3)},
     lambda op: (op._src_format, op._dst_format)),
    ("OpsConv2D", {"padding": b"VALID", "strides": [1, 2, 2, 1], "data_format": "NHWC", "dilations": [1, 1, 1, 1]},
     lambda tf: {"padding": attr(tf, s=b"VALID"), "strides": attr(tf, list=tf.compat.v1.AttrValue.ListValue(
         i=[1, 2, 2, 1])), "data_format": attr(tf, s=b"NHWC"), "dilations": attr(
             tf, list=tf.compat.v1.AttrValue.ListValue(i=[1, 1, 1, 1]))},
     lambda op: (op.extra_attr("padding"), op.extra_attr("strides"), op.extra_attr("data_format"))),
]


@pytest.mark.parametrize("cls, plain, attrs, fields", PLAIN,
                         ids=["squeeze", "matmul", "bias add", "strided slice", "cast", "conv"])
def test_plain_values_read_as_the_messages_they_stand_for(ops, tf, cls, plain, attrs, fields):
    ours, theirs = getattr(ops, cls)("n", dict(plain)), getattr(ops, cls)("n", record_map(tf, attrs(tf)))
    assert fields(ours) == fields(theirs)


def test_assigned_attributes_are_the_ones_read(ops, tf):
    """`_attrs` given after construction is what the next reading takes, whatever its form;
    the map the host gave is the one it reads back."""
    squeeze = ops.OpsSqueeze("s", {"squeeze_dims": [0]})
    given = {"squeeze_dims": [2, 3]}
    squeeze._attrs = given
    squeeze._parse_attrs()
    assert squeeze._squeeze_dims == [2, 3] and squeeze._attrs is given
    squeeze._attrs = record_map(tf, {"squeeze_dims": attr(tf, list=tf.compat.v1.AttrValue.ListValue(i=[1]))})
    squeeze._parse_attrs()
    assert squeeze._squeeze_dims == [1]
    squeeze._attrs = None
    squeeze._parse_attrs()
    assert squeeze._squeeze_dims == []


@pytest.mark.parametrize("value", [None, {"k": 1}, object()], ids=["none", "dict", "object"])
def test_an_attribute_value_that_stands_for_no_member_is_refused_naming_it(ops, value):
    with pytest.raises(TypeError, match="attribute squeeze_dims of node s is no attribute value"):
        ops.OpsSqueeze("s", {"squeeze_dims": value})
