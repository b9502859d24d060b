"""Reading a model file a run of whole top-level fields at a time: the GraphDef, its MD5
and its refusals are those of parsing the whole file at once."""
import hashlib
import os
import threading

import numpy as np
import pytest
from google.protobuf.message import DecodeError
from npu_compiler.platform.graphdef_rewrite_core import DecodeError as ReadError
from tensorflow.core.framework import graph_pb2 as tf_graph_pb2

# what the compile reads a graph into: the compiler's own GraphDef classes
from npu_compiler.platform import graphdef_proto as graph_pb2

from npu_compiler.platform.graph_transforms import write_back_contents


def model_bytes():
    """A GraphDef with every top-level field a frozen graph may carry: nodes (one holding a
    constant of 4,096 bytes), a function library and versions, and versions again at the
    end (a repeated singular message merges)."""
    g = tf_graph_pb2.GraphDef()
    x = g.node.add(name="x", op="Placeholder")
    x.attr["dtype"].type = 1
    w = g.node.add(name="w", op="Const")
    w.attr["dtype"].type = 1
    tensor = w.attr["value"].tensor
    tensor.dtype = 1
    tensor.tensor_shape.dim.add().size = 1024
    tensor.tensor_content = np.arange(1024, dtype=np.float32).tobytes()
    g.node.add(name="y", op="MatMul", input=["x", "w"])
    g.library.function.add().signature.name = "f"
    g.versions.producer = 1087
    for k in range(6):
        g.node.add(name="n%d" % k, op="Identity", input=["y"], device="/cpu:0")
    tail = tf_graph_pb2.GraphDef()
    tail.versions.min_consumer = 12
    return g.SerializeToString() + tail.SerializeToString()


def whole_parse(data):
    """(the GraphDef, None) or (None, the DecodeError's text) of parsing `data` at once."""
    g = graph_pb2.GraphDef()
    try:
        g.ParseFromString(data)
    except DecodeError as e:
        return None, str(e)
    return g, None


def read(driver_module, path, **kwargs):
    try:
        return driver_module.read_graph_def(str(path), **kwargs), None
    except ReadError as e:
        return None, str(e)


def write(tmp_path, data, name="model.pb"):
    path = tmp_path / name
    path.write_bytes(data)
    return path


def cut_file(tmp_path, data, cut):
    """The file of `data`'s first `cut` bytes, a new file for each cut: a file cut short in
    place is flushed to disk as it is closed (ext4 guards a truncated file so), milliseconds
    a cut."""
    return write(tmp_path, data[:cut], "cut%d.pb" % cut)


# run sizes: below a node, between the nodes and the constant (which stands alone), the default
RUN_SIZES = [16, 300, None]


@pytest.mark.parametrize("run_bytes", RUN_SIZES)
def test_reading_equals_the_whole_parse(driver_module, tmp_path, run_bytes):
    data = model_bytes()
    path = write(tmp_path, data)
    (graph_def, md5), _ = read(driver_module, path, **({"run_bytes": run_bytes} if run_bytes else {}))
    expected, _ = whole_parse(data)
    assert graph_def == expected
    assert graph_def.SerializeToString(deterministic=True) == expected.SerializeToString(deterministic=True)
    versions = graph_pb2.GraphDef.FromString(graph_def.SerializeToString()).versions
    assert (versions.producer, versions.min_consumer) == (1087, 12)
    assert md5 == hashlib.md5(data).hexdigest()


@pytest.mark.parametrize("run_bytes", RUN_SIZES[:2])
def test_a_file_cut_anywhere_reads_as_its_whole_parse(driver_module, tmp_path, run_bytes):
    """Every cut of the file: at a field's end (a run's end or inside a run), inside a
    header, inside a node and inside the constant larger than a run."""
    data = model_bytes()
    for cut in range(len(data)):
        (got, error) = read(driver_module, cut_file(tmp_path, data, cut), run_bytes=run_bytes)
        expected, expected_error = whole_parse(data[:cut])
        assert error == expected_error, cut
        if expected is not None:
            assert got[0] == expected, cut
            assert got[1] == hashlib.md5(data[:cut]).hexdigest()


@pytest.mark.parametrize("data", [
    b"not a frozen graph at all\n",                    # text
    b"\x0a\xff\xff\xff\xff\x0f" + bytes(64),          # a node claiming 4 GiB
    b"\x00\x01\x02",                                  # field number 0
    model_bytes()[:100] + b"\x0b" + model_bytes(),    # a group start among the nodes
    bytes(np.random.default_rng(0).integers(0, 256, 3000, dtype=np.uint8)),
], ids=["text", "huge-length", "field-0", "group", "random"])
def test_bytes_that_are_no_graph_are_refused_as_the_whole_parse_refuses_them(driver_module, tmp_path, data):
    got, error = read(driver_module, write(tmp_path, data), run_bytes=64)
    expected, expected_error = whole_parse(data)
    assert error == expected_error
    assert (got is None) == (expected is None)


def test_empty_files_unreadable_paths_and_streams(driver_module, tmp_path):
    assert read(driver_module, write(tmp_path, b""))[0] == (graph_pb2.GraphDef(), hashlib.md5(b"").hexdigest())
    assert read(driver_module, write(tmp_path, model_bytes()), md5=False)[0][1] == ""
    with pytest.raises(FileNotFoundError):
        driver_module.read_graph_def(str(tmp_path / "absent.pb"))
    with pytest.raises(IsADirectoryError):
        driver_module.read_graph_def(str(tmp_path))
    # a pipe has no size to go by: it is read whole, then the same way
    fifo = tmp_path / "model.fifo"
    os.mkfifo(fifo)
    writer = threading.Thread(target=lambda: fifo.write_bytes(model_bytes()))
    writer.start()
    try:
        (graph_def, md5), _ = read(driver_module, fifo, run_bytes=16)
    finally:
        writer.join()
    assert graph_def == whole_parse(model_bytes())[0] and md5 == hashlib.md5(model_bytes()).hexdigest()


# ---- contents held apart (the compile's own reading) --------------------------------------

def held():
    from npu_compiler.platform import graphdef_rewrite_core as core
    return core.held_contents()


def read_held(driver_module, path, **kwargs):
    try:
        return driver_module.read_graph_def(str(path), hold_contents=True, **kwargs), None
    except ReadError as e:
        return None, str(e)


@pytest.mark.parametrize("run_bytes", RUN_SIZES)
def test_contents_held_apart_and_written_back_give_the_whole_parse(driver_module, tmp_path, run_bytes):
    data = model_bytes()
    before = held()
    (graph_def, md5), _ = read_held(driver_module, write(tmp_path, data), **({"run_bytes": run_bytes} if run_bytes else {}))
    expected, _ = whole_parse(data)
    from npu_compiler.platform import graphdef_rewrite_core as core
    from npu_compiler.platform.graph_transforms import make_ndarray, tensor_content
    assert md5 == hashlib.md5(data).hexdigest()
    tensor = graph_def.node[1].attr["value"].tensor
    assert len(tensor.tensor_content) == core.CONTENT_HANDLE_BYTES  # the parse holds a handle
    assert held() == (before[0] + 1, before[1] + 4096)
    # every reader sees the content itself
    assert bytes(tensor_content(tensor)) == expected.node[1].attr["value"].tensor.tensor_content
    assert core.content_size(tensor.tensor_content) == 4096
    np.testing.assert_array_equal(make_ndarray(tensor), np.arange(1024, dtype=np.float32))
    assert graph_def != expected
    write_back_contents(graph_def, release=True)
    assert graph_def.SerializeToString(deterministic=True) == expected.SerializeToString(deterministic=True)
    assert held() == before


@pytest.mark.parametrize("run_bytes", RUN_SIZES[:2])
def test_a_file_cut_anywhere_reads_held_as_its_whole_parse_and_leaves_nothing_held_when_refused(
        driver_module, tmp_path, run_bytes):
    data = model_bytes()
    before = held()
    for cut in range(len(data)):
        got, error = read_held(driver_module, cut_file(tmp_path, data, cut), run_bytes=run_bytes)
        expected, expected_error = whole_parse(data[:cut])
        assert error == expected_error, cut
        if expected is not None:
            assert write_back_contents(got[0], release=True) == expected, cut
        assert held() == before, cut


@pytest.mark.parametrize("data", [
    b"\x0a\xff\xff\xff\xff\x0f" + bytes(64),                                   # a node claiming 4 GiB
    model_bytes()[:100] + b"\x0b" + model_bytes(),                             # a group start among the nodes
    model_bytes().replace(b"\x22\x80\x20", b"\x22\xff\x20"),                   # a content claiming more than its tensor
    bytes(np.random.default_rng(0).integers(0, 256, 3000, dtype=np.uint8)),
], ids=["huge-length", "group", "content-length", "random"])
def test_hostile_bytes_are_refused_held_as_the_whole_parse_refuses_them(driver_module, tmp_path, data):
    before = held()
    got, error = read_held(driver_module, write(tmp_path, data), run_bytes=64)
    expected, expected_error = whole_parse(data)
    assert error == expected_error
    if expected is not None:
        assert write_back_contents(got[0], release=True) == expected
    assert held() == before


def _varint(v):
    out = bytearray()
    while True:
        out.append((v & 0x7F) | (0x80 if v > 0x7F else 0))
        v >>= 7
        if not v:
            return bytes(out)


def _field(number, wire_type, body=b""):
    """A field as written: its tag, then (length-delimited) its length and body, or its body."""
    return _varint(number << 3 | wire_type) + (_varint(len(body)) + body if wire_type == 2 else body)


def _message_edges():
    """Every way a GraphDef leads to a message of TensorFlow's schema: (the message's
    descriptor, the field numbers from the GraphDef down to it), each message field of each
    message reached once, the GraphDef's own fields included."""
    root = tf_graph_pb2.GraphDef.DESCRIPTOR
    shortest = {root.full_name: ()}
    order, edges = [root], [(root, ())]
    for descriptor in order:  # breadth first: a message's shortest way is found first
        for field in descriptor.fields:
            child = field.message_type
            if child is None:
                continue
            path = shortest[descriptor.full_name] + (field.number,)
            edges.append((child, path))
            if child.full_name not in shortest:
                shortest[child.full_name] = path
                order.append(child)
    return edges


_VARINT, _FIXED64, _LENGTH, _FIXED32 = 0, 1, 2, 5


def _wire_of(field):
    from google.protobuf.descriptor import FieldDescriptor as F
    if field.type in (F.TYPE_STRING, F.TYPE_BYTES, F.TYPE_MESSAGE):
        return _LENGTH
    if field.type in (F.TYPE_DOUBLE, F.TYPE_FIXED64, F.TYPE_SFIXED64):
        return _FIXED64
    if field.type in (F.TYPE_FLOAT, F.TYPE_FIXED32, F.TYPE_SFIXED32):
        return _FIXED32
    return _VARINT


def _corruptions(field):
    """(what, the field's bytes) for one field: well-formed values, values of another wire
    type (protobuf keeps them as unknown fields) and values protobuf refuses, by its kind."""
    from google.protobuf.descriptor import FieldDescriptor as F
    n, wire = field.number, _wire_of(field)
    good = {_VARINT: b"\x05", _FIXED64: bytes(8), _FIXED32: bytes(4)}
    cases = [("another wire type, a varint", _field(n, _VARINT, b"\x07") if wire != _VARINT
              else _field(n, _LENGTH, b"\x07")),
             ("another wire type, a closed group", _varint(n << 3 | 3) + _varint(n << 3 | 4)),
             ("cut short", _varint(n << 3 | wire) + (b"\x80" if wire == _VARINT else b"\x05ab" if wire == _LENGTH
                                                     else bytes(3)))]
    if wire != _LENGTH:
        cases += [("well formed", _field(n, wire, good[wire])),
                  ("a varint of eleven bytes", _field(n, _VARINT, b"\xff" * 10 + b"\x01") if wire == _VARINT
                   else _field(n, wire, good[wire]) + b"\x00")]  # the second: a tag of field 0
        if field.is_repeated:
            unit = {_VARINT: b"\x96\x01", _FIXED64: bytes(8), _FIXED32: bytes(4)}[wire]
            cases += [("packed", _field(n, _LENGTH, unit * 3)),
                      ("packed, its last value cut", _field(n, _LENGTH, unit * 3 + unit[:-1] if wire != _VARINT
                                                             else unit + b"\x80"))]
    elif field.type == F.TYPE_MESSAGE:
        cases += [("an empty message", _field(n, _LENGTH)),
                  ("a message holding field 0", _field(n, _LENGTH, b"\x00\x01")),
                  ("a message holding an open group", _field(n, _LENGTH, b"\x0b\x08\x01")),
                  ("a message holding an end of group", _field(n, _LENGTH, b"\x0c")),
                  ("a message holding a group closed by another number", _field(n, _LENGTH, b"\x0b\x14")),
                  ("a message holding a length past it", _field(n, _LENGTH, b"\x7a\x09ab"))]
    else:
        cases += [("a text", _field(n, _LENGTH, b"ok \xc3\xa9")),
                  ("bytes that are no UTF-8", _field(n, _LENGTH, b"\xc3\x28")),
                  ("a surrogate", _field(n, _LENGTH, b"\xed\xa0\x80"))]
    return cases


def _corrupted_graphs():
    """(what, GraphDef bytes, foreign) of each corruption of each field of every message a
    GraphDef leads to, the message put where that way leads (the function library's nodes,
    the debug information, a tensor's resource handles and variants, a node's full type
    ...); `foreign`: a node's attribute entry holding a field of neither its key nor its
    value, which protobuf's Python parse keeps among the node's unknown fields and
    TensorFlow's import reads as the attribute (test below)."""
    for descriptor, path in _message_edges():
        fields = list(descriptor.fields) + [type("Unknown", (), {"number": 999, "type": 12, "is_repeated": False})]
        for field in fields:
            for what, body in _corruptions(field):
                for number in reversed(path):
                    body = _field(number, _LENGTH, body)
                foreign = descriptor.full_name == "tensorflow.NodeDef.AttrEntry" and path == (1, 5) and (
                    field.number == 999 or what.startswith("another wire type"))
                yield "%s via %s: field %d (%s): %s" % (descriptor.full_name, path, field.number,
                                                       getattr(field, "name", "unknown"), what), body, foreign


def test_every_field_of_every_message_is_read_and_refused_as_protobuf_parses_the_graph(driver_module, tmp_path):
    """Each field of every message a GraphDef holds, the metadata the compile never reads
    (its function library, its debug information, a node's full type) as much as its nodes:
    well formed, of another wire type, cut short, packed, a message holding what no message
    holds, a text that is no UTF-8. The file's reading accepts what TensorFlow's
    GraphDef.ParseFromString accepts, to the same message, and refuses the rest in its words."""
    path = tmp_path / "model.pb"
    cases = list(_corrupted_graphs())
    refused = 0
    for what, data, foreign in cases:
        path.write_bytes(data)
        got, error = read(driver_module, path, run_bytes=64)
        expected = tf_graph_pb2.GraphDef()
        try:
            expected.ParseFromString(data)
            expected_error = None
        except DecodeError as e:
            expected_error = str(e)
        assert error == expected_error, what
        if expected_error is None and not foreign:
            assert tf_graph_pb2.GraphDef.FromString(got[0].SerializeToString()) == expected, what
        refused += expected_error is not None
    # the table holds both outcomes on every message: some 60 ways to a message, 34 kinds
    assert len(cases) > 1500 and 0.3 < refused / len(cases) < 0.7, (len(cases), refused)


def test_the_reproducer_of_a_corrupt_node_in_the_function_library_is_refused(driver_module, tmp_path):
    """A library's function whose node holds field 0: the compile never reads the library,
    and TensorFlow's parse of the whole file refuses it."""
    data = b"\x12\x08\x0a\x06\x1a\x04\x01\x01\x01\x01"
    got, error = read(driver_module, write(tmp_path, data))
    assert got is None and error == "Error parsing message with type 'tensorflow.GraphDef': Wire format was corrupt"
    with pytest.raises(DecodeError):
        tf_graph_pb2.GraphDef().ParseFromString(data)


def test_an_attribute_entry_holding_a_foreign_field_is_the_attribute_tensorflows_import_reads(driver_module, tmp_path,
                                                                                              tf):
    """An attribute's map entry holding a field of neither its key nor its value: protobuf's
    Python parse keeps the entry among the node's unknown fields, and TensorFlow's import
    (which parses the bytes again) reads it as the attribute; so does the compile's reading."""
    entry = _field(1, _LENGTH, b"dtype") + _field(2, _LENGTH, b"\x30\x01") + _field(3, _VARINT, b"\x01")
    data = _field(1, _LENGTH, _field(1, _LENGTH, b"x") + _field(2, _LENGTH, b"Placeholder") + _field(5, _LENGTH, entry))
    graph_def = tf_graph_pb2.GraphDef.FromString(data)
    assert list(graph_def.node[0].attr) == []
    with tf.Graph().as_default() as imported:
        tf.import_graph_def(graph_def, name="")
    assert imported.get_operation_by_name("x").get_attr("dtype") == tf.float32
    (got, _), error = read(driver_module, write(tmp_path, data))
    assert error is None and got.node[0].attr["dtype"].type == 1
