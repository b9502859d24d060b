"""The compiler's own frozen graph (`graphdef_rewrite_core.GraphRecords`, read from a
GraphDef's wire form in C++) against protobuf's parse of the same bytes: every node's
name, type, inputs, device and attribute keys, the bytes written (protobuf's
deterministic serialization of the graph and of each node), and the refusals, word for
word, of bytes that are no GraphDef."""
import pathlib

import numpy as np
import pytest

import npu_compiler
from npu_compiler.platform import graphdef_proto
from npu_compiler.platform import graphdef_rewrite_core as core

EXAMPLE = pathlib.Path(npu_compiler.__file__).with_name("examples") / "example_model.pb"
KERAS = ("keras_mix", "mobilenet_v2", "keras_dilated", "unet", "keras_gru")


def protobuf_parse(data):
    """(protobuf's GraphDef, None) or (None, its DecodeError's text)."""
    from google.protobuf.message import DecodeError
    try:
        return graphdef_proto.GraphDef.FromString(data), None
    except DecodeError as e:
        return None, str(e)


def records_parse(data):
    try:
        return core.GraphRecords.FromString(data), None
    except core.DecodeError as e:
        return None, str(e)


def check_same_graph(ours, theirs):
    assert len(ours.node) == len(theirs.node)
    for a, b in zip(ours.node, theirs.node):
        assert (a.name, a.op, a.input, a.device) == (b.name, b.op, list(b.input), b.device)
        assert sorted(a.attr) == sorted(b.attr)
        assert a.SerializeToString() == b.SerializeToString(deterministic=True)
    assert ours.SerializeToString() == theirs.SerializeToString(deterministic=True)
    assert ours == theirs


def model_bytes(frozen, name):
    return EXAMPLE.read_bytes() if name == "example" else pathlib.Path(frozen(name)[0]).read_bytes()


@pytest.mark.parametrize("name", ("example",) + KERAS)
def test_a_frozen_model_reads_and_writes_as_protobuf_does(frozen, name):
    data = model_bytes(frozen, name)
    ours, error = records_parse(data)
    assert error is None
    check_same_graph(ours, protobuf_parse(data)[0])
    # indexing from either end, as a repeated field does
    assert ours.node[-1].name == ours.node[len(ours.node) - 1].name
    with pytest.raises(IndexError):
        ours.node[len(ours.node)]


def varint(n):
    out = bytearray()
    while n > 0x7f:
        out.append(n & 0x7f | 0x80)
        n >>= 7
    return bytes(out + bytes([n]))


def field(number, body):
    """A length-delimited field."""
    return varint(number << 3 | 2) + varint(len(body)) + body


def varint_field(number, v):
    return varint(number << 3) + varint(v)


def attr_entry(key, value):
    return field(5, field(1, key) + field(2, value))


def nested_funcs(levels):
    """An AttrValue holding a function whose attribute holds one, `levels` deep."""
    value = b""
    for _ in range(levels):
        value = field(10, field(2, field(1, b"k") + field(2, value)))
    return value


# hand-written GraphDefs protobuf reads by its merge rules, or refuses
CASES = {
    "duplicated-scalars": field(1, field(1, b"a") + field(1, b"b") + field(2, b"Const") + varint_field(1, 3)),
    "attr-key-twice": field(1, field(1, b"n") + attr_entry(b"T", varint_field(6, 1)) + attr_entry(b"T", varint_field(6, 3))),
    "unknown-fields": field(1, field(1, b"n") + varint_field(9, 7) + field(31, b"x")) + varint_field(17, 5),
    "versions-merged": field(4, varint_field(1, 5)) + field(1, field(1, b"n")) + field(4, varint_field(2, 9) +
                                                                                       varint_field(3, 1)),
    "version-negative": varint_field(3, (1 << 64) - 2) + field(4, varint_field(1, (1 << 64) - 7)),
    # two libraries, each a function of one signature named; the merge keeps both
    "library-twice": field(2, field(1, field(1, field(1, b"f")))) + field(1, field(1, b"n")) +
    field(2, field(1, field(1, field(1, b"g")))),
    "groups": b"\x0b\x13\x14\x0c" + field(1, field(1, b"n") + b"\x33\x34"),
    "empty-key-and-value": field(1, field(5, field(1, b"") + field(2, b""))),
    "debug-info": field(1, field(6, field(1, b"x")) + field(7, varint_field(1, 2)) + field(1, b"n")),
    "nested-deep-enough": field(1, field(1, b"n") + attr_entry(b"a", nested_funcs(32))),
    "nested-too-deep": field(1, field(1, b"n") + attr_entry(b"a", nested_funcs(33))),
    "groups-too-deep": b"\x0b" * 101 + b"\x0c" * 101,
    "groups-deep-enough": b"\x0b" * 100 + b"\x0c" * 100,
    "bad-utf8-name": field(1, field(1, b"\xff")),
    "bad-utf8-op": field(1, field(2, b"\xc3\x28")),
    "bad-utf8-input": field(1, field(3, b"\xed\xa0\x80")),
    "bad-utf8-device": field(1, field(4, b"\xf4\x90\x80\x80")),
    "bad-utf8-key": field(1, attr_entry(b"\xc0\xaf", b"")),
    "bad-utf8-placeholder": field(1, attr_entry(b"a", field(9, b"\xe0\x80\x80"))),
    "bad-utf8-func-name": field(1, attr_entry(b"a", field(10, field(1, b"\xfe")))),
    "bad-utf8-dim-name": field(1, attr_entry(b"a", field(7, field(2, field(2, b"\x80"))))),
    "utf8-in-bytes": field(1, attr_entry(b"a", field(2, b"\xff\xfe"))),
    "utf8-text": field(1, field(1, "名前/ü".encode())),
    "packed-floats-cut": field(1, attr_entry(b"a", field(8, field(5, b"\0\0\0")))),
    "packed-varint-cut": field(1, attr_entry(b"a", field(1, field(3, b"\x80")))),
    "wrong-wire-type": field(1, varint_field(1, 4) + field(1, b"n") + attr_entry(b"a", varint_field(7, 1))),
    "end-group-alone": field(1, b"\x0c"),
    "group-unclosed": b"\x0b\x0a\x00",
    "group-mismatched": b"\x0b\x14",
    "tag-too-long": b"\x80\x80\x80\x80\x80\x01",
    "wire-type-7": b"\x0f",
    "varint-too-long": varint_field(3, 0)[:1] + b"\xff" * 10 + b"\x01",
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_merge_rules_and_refusals_are_protobufs(name):
    data = CASES[name]
    ours, error = records_parse(data)
    theirs, their_error = protobuf_parse(data)
    assert error == their_error
    if theirs is not None:
        check_same_graph(ours, theirs)


def test_an_attribute_value_written_in_parts_reads_as_their_merge():
    """protobuf merges the parts into one value (its oneof the member written last); the
    record keeps the parts, which its attribute objects read the same way."""
    data = field(1, field(1, b"n") + field(5, field(1, b"T") + field(2, varint_field(3, 4)) +
                                          field(2, varint_field(6, 2))))
    ours, theirs = records_parse(data)[0], protobuf_parse(data)[0]
    a, b = ours.node[0].attr["T"], theirs.node[0].attr["T"]
    assert (a.WhichOneof("value"), a.type, a.i) == (b.WhichOneof("value"), b.type, b.i) == ("type", 2, 0)


def test_every_cut_and_many_mutations_of_a_model_read_as_protobuf_reads_them():
    """A small graph cut at every byte, and random bytes overwritten in it: the same
    graph, or the same refusal."""
    data = EXAMPLE.read_bytes()[:1500]
    rng = np.random.default_rng(7)
    variants = [data[:cut] for cut in range(len(data))]
    for _ in range(400):
        mutated = bytearray(data)
        for at in rng.integers(0, len(data), rng.integers(1, 4)):
            mutated[at] = int(rng.integers(0, 256))
        variants.append(bytes(mutated))
    for k, variant in enumerate(variants):
        ours, error = records_parse(variant)
        theirs, their_error = protobuf_parse(variant)
        assert error == their_error, k
        if theirs is not None:
            check_same_graph(ours, theirs)


def test_a_read_in_runs_equals_one_read():
    data = EXAMPLE.read_bytes()
    whole = core.GraphRecords.FromString(data)
    runs = core.GraphRecords()
    fields = []
    at = 0
    while at < len(data):  # the top-level fields, each a node here
        n, shift, k = 0, 0, at + 1
        while True:
            n |= (data[k] & 0x7f) << shift
            shift += 7
            k += 1
            if data[k - 1] < 0x80:
                break
        fields.append(data[at:k + n])
        at = k + n
    for f in fields:
        assert runs.MergeFromString(f) == len(f)
    assert runs.SerializeToString() == whole.SerializeToString() == data


def placeholder_shapes_graph():
    """Placeholders declaring every kind of shape a model's interface reads (full, open,
    unknown rank, none, a "shape" attribute holding another member), each read by "y"."""
    g = graphdef_proto.GraphDef()
    declared = {"full": [1, 4], "open": [-1, 4], "scalar": [], "unknown": None, "undeclared": "none", "other": "i"}
    for name, shape in declared.items():
        node = g.node.add(name=name, op="Placeholder")
        node.attr["dtype"].type = 1
        if shape is None:
            node.attr["shape"].shape.unknown_rank = True
        elif shape == "i":
            node.attr["shape"].i = 3
        elif shape != "none":
            node.attr["shape"].shape.SetInParent()
            for d in shape:
                node.attr["shape"].shape.dim.add().size = d
    g.node.add(name="y", op="AddN", input=list(declared))
    return g


@pytest.mark.parametrize("given", [
    {"open": [2, 4], "unknown": [3], "undeclared": [5, 5]},
    {},  # the declared shapes alone: "open" has none full
])
def test_the_interface_read_in_the_records_is_the_one_read_in_protobufs_messages(given):
    theirs = placeholder_shapes_graph()
    ours = core.GraphRecords.FromString(theirs.SerializeToString(deterministic=True))

    def interface(graph):
        try:
            return core.model_interface(graph, given, ["y"])
        except Exception as e:  # noqa: BLE001 -- the refusal is what is compared
            return type(e).__name__, str(e)

    found = interface(ours)
    assert found == interface(theirs)
    if given:  # each Placeholder with the shape given, or declared when full ("other" reads as a scalar's)
        assert found == ({"full": [1, 4], "open": [2, 4], "scalar": [], "unknown": [3], "undeclared": [5, 5],
                          "other": []}, ["y"], False)
    else:
        assert found[1].startswith('[ERROR] input "open" has no full shape in the graph ([-1, 4])')
