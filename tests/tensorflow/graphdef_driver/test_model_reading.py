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
