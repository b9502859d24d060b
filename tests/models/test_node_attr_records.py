"""The compile's own host objects of a node's attributes (`graphdef_rewrite_core.node_attrs`,
read from the NodeDef's bytes) read what protobuf's messages read, field by field, for
every attribute of every node of the bundled example and the frozen Keras models; bytes
that form no whole message are refused."""
import pathlib
import struct

import numpy as np
import pytest

import npu_compiler
from npu_compiler.platform import graphdef_proto
from npu_compiler.platform import graphdef_rewrite_core as core

EXAMPLE = pathlib.Path(npu_compiler.__file__).with_name("examples") / "example_model.pb"
SCALARS = ("s", "i", "b", "type", "placeholder")
LISTS = ("s", "i", "b", "type")
TYPED = ("int_val", "string_val", "int64_val", "bool_val", "half_val", "uint32_val", "uint64_val")
FLOATS = ("float_val", "double_val", "scomplex_val", "dcomplex_val")


def float_bytes(values, kind="f"):
    return struct.pack("<%d%s" % (len(values), kind), *values)


def check_shape(ours, theirs):
    assert ours.unknown_rank == theirs.unknown_rank
    assert [(d.size, d.name) for d in ours.dim] == [(d.size, d.name) for d in theirs.dim]


def check_tensor(ours, theirs):
    assert (ours.dtype, ours.version_number, ours.tensor_content) == \
        (theirs.dtype, theirs.version_number, theirs.tensor_content)
    check_shape(ours.tensor_shape, theirs.tensor_shape)
    for field in TYPED:
        assert getattr(ours, field) == list(getattr(theirs, field)), field
    for field in FLOATS:  # bit for bit, NaNs included
        kind = "d" if field.startswith("d") else "f"
        assert float_bytes(getattr(ours, field), kind) == float_bytes(getattr(theirs, field), kind), field


def check_list(ours, theirs):
    for field in LISTS:
        assert getattr(ours, field) == list(getattr(theirs, field)), field
    assert float_bytes(ours.f) == float_bytes(theirs.f)
    assert len(ours.shape) == len(theirs.shape) and len(ours.tensor) == len(theirs.tensor)
    for a, b in zip(ours.shape, theirs.shape):
        check_shape(a, b)
    for a, b in zip(ours.tensor, theirs.tensor):
        check_tensor(a, b)
    assert len(ours.func) == len(theirs.func)
    for a, b in zip(ours.func, theirs.func):
        check_map(a.attr, b.attr)


def check_attr(ours, theirs):
    held = theirs.WhichOneof("value")
    assert ours.WhichOneof("value") == held
    for member in ("list", "s", "i", "f", "b", "type", "shape", "tensor", "placeholder", "func"):
        assert ours.HasField(member) == theirs.HasField(member), member
    for field in SCALARS:
        assert getattr(ours, field) == getattr(theirs, field), field
    assert float_bytes([ours.f]) == float_bytes([theirs.f])
    check_shape(ours.shape, theirs.shape)
    check_tensor(ours.tensor, theirs.tensor)
    check_list(ours.list, theirs.list)
    assert ours.func.name == theirs.func.name
    check_map(ours.func.attr, theirs.func.attr)


def check_map(ours, theirs):
    assert sorted(ours) == sorted(theirs) and len(ours) == len(theirs)
    for key in theirs:
        assert key in ours
        check_attr(ours[key], theirs[key])
    assert "no such key" not in ours and ours.get("no such key") is None
    with pytest.raises(KeyError):
        ours["no such key"]


def check_graph(data):
    graph = graphdef_proto.GraphDef.FromString(data)
    assert len(graph.node) > 0
    for node in graph.node:
        check_map(core.node_attrs(node.SerializeToString()), node.attr)
    return graph


def test_the_example_reads_as_protobuf_reads_it():
    graph = check_graph(EXAMPLE.read_bytes())
    const = next(n for n in graph.node if n.op == "Const" and len(n.attr["value"].tensor.tensor_content) > 64)
    value = core.node_attrs(const.SerializeToString())["value"].tensor
    shape = [d.size for d in value.tensor_shape.dim]
    assert np.frombuffer(value.tensor_content, np.float32).size == np.prod(shape)


@pytest.mark.parametrize("model", ["keras_mix", "raw_ops", "mobilenet_v2", "efficientnet_b0", "unet"])
def test_frozen_models_read_as_protobuf_reads_them(frozen, model):
    check_graph(frozen(model)[0].read_bytes())


def attr_node(**attrs):
    node = graphdef_proto.NodeDef(name="n", op="Op")
    for key, value in attrs.items():
        node.attr[key].CopyFrom(value)
    return node


A = graphdef_proto.AttrValue
CASES = {
    # the oneof member written last holds; a message member written twice is merged
    "oneof": (A(i=3).SerializeToString() + A(type=19).SerializeToString(), "type"),
    "merged": (A(shape={"dim": [{"size": 2}]}).SerializeToString() + A(shape={"dim": [{"size": 5}]}).SerializeToString(),
               "shape"),
    "negative": (A(i=-7).SerializeToString(), "i"),
    "list": (A(list={"i": [1, -2], "f": [0.5, float("nan")], "s": [b"a", b"\xff"], "type": [1, 3],
                     "shape": [{"unknown_rank": True}], "tensor": [{"dtype": 9, "int64_val": [2 ** 62]}]})
             .SerializeToString(), "list"),
    "func": (A(func={"name": "f", "attr": {"k": A(f=1.5)}}).SerializeToString(), "func"),
    "tensor": (A(tensor={"dtype": 3, "int_val": [-1, 2 ** 31 - 1], "half_val": [15360], "uint64_val": [2 ** 64 - 1],
                         "string_val": [b"x"], "bool_val": [True, False], "double_val": [1e300]}).SerializeToString(),
               "tensor"),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_values_read_as_protobuf_reads_them(case):
    data, held = CASES[case]
    node = attr_node(x=A.FromString(data))
    entry = b"\x0a\x01x" + b"\x12" + bytes([len(data)]) + data  # the value's bytes as written, not re-serialized
    written = graphdef_proto.NodeDef(name="n").SerializeToString() + b"\x2a" + bytes([len(entry)]) + entry
    ours = core.node_attrs(written)
    assert ours["x"].WhichOneof("value") == held
    check_map(ours, node.attr)
    check_map(ours, graphdef_proto.NodeDef.FromString(written).attr)


def whole_node():
    return attr_node(shape=A(shape={"dim": [{"size": 3}]}), s=A(s=b"text")).SerializeToString()


@pytest.mark.parametrize("data", [
    whole_node()[:-1],                       # cut inside the last field
    whole_node()[:5],                        # cut inside an entry
    b"\x2a\x7f\x0a\x01x",                    # an entry longer than the bytes
    b"\x2a\x05\x0a\x01x\x12\x09",            # a value longer than its entry
    b"\x2a\x04\x0a\x03" + b"\x12\x00",       # a key longer than its entry
    b"\x2a" + b"\xff" * 11,                  # a length of more than ten bytes
], ids=["cut-field", "cut-entry", "long-entry", "long-value", "long-key", "long-varint"])
def test_bytes_of_no_whole_message_are_refused(data):
    with pytest.raises(Exception, match=r"^\[ERROR\] a NodeDef's attribute is no whole message"):
        attrs = core.node_attrs(data)
        for key in attrs:
            attrs[key].WhichOneof("value")
