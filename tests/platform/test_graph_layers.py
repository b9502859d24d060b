import numpy as np
import pytest


def graph_of(tf, build):
    graph = tf.Graph()
    with graph.as_default():
        build(tf)
    return graph.as_graph_def()


def nodes(gd):
    return {n.name: n for n in gd.node}


def test_strip_keeps_what_outputs_need_and_the_inputs(tf):
    from npu_compiler.platform.graph_transforms import TransformGraph

    def build(tf):
        x = tf.placeholder(tf.float32, [2], name="x")
        tf.placeholder(tf.float32, [2], name="unused_input")
        tf.identity(x, name="y")
        tf.identity(x, name="dead")
    gd = TransformGraph(graph_of(tf, build), ["x", "unused_input"], ["y"], ["strip_unused_nodes"])
    assert set(nodes(gd)) == {"x", "unused_input", "y"}


def test_fold_constants_evaluates_constant_subgraphs(tf):
    from npu_compiler.platform.graph_transforms import TransformGraph

    def build(tf):
        x = tf.placeholder(tf.float32, [2], name="x")
        c = tf.add(tf.constant([1.0, 2.0]), tf.constant([3.0, -8.0]), name="c")
        tf.multiply(x, c, name="y")
    gd = TransformGraph(graph_of(tf, build), ["x"], ["y"], ["strip_unused_nodes", "fold_constants"])
    by_name = nodes(gd)
    assert by_name["c"].op == "Const" and set(by_name) == {"x", "c", "y"}
    assert tf.make_ndarray(by_name["c"].attr["value"].tensor).tolist() == [4.0, -6.0]


def test_fold_constants_passes_frozen_variable_reads_on_as_their_constants(tf):
    # A frozen variable is read through Identity nodes; they fold to the Const's own
    # tensor, and arithmetic over them is still evaluated.
    from npu_compiler.platform.graph_transforms import TransformGraph

    weight = np.arange(6, dtype=np.float16).reshape(2, 3)

    def build(tf):
        x = tf.placeholder(tf.float16, [3, 2], name="x")
        w = tf.identity(tf.identity(tf.constant(weight, name="w"), name="read"), name="read2")
        scale = tf.multiply(tf.identity(tf.constant(2.0, tf.float16)), w, name="scaled")
        tf.add(tf.matmul(x, w, name="mm"), tf.matmul(x, scale), name="y")
    source = graph_of(tf, build)
    gd = TransformGraph(source, ["x"], ["y"], ["strip_unused_nodes", "fold_constants"])
    by_name = nodes(gd)
    assert by_name["read2"].op == "Const" and by_name["scaled"].op == "Const"
    assert "read" not in by_name and "w" not in by_name
    assert by_name["read2"].attr["value"] == nodes(source)["w"].attr["value"]
    assert by_name["read2"].attr["dtype"].type == tf.float16.as_datatype_enum
    assert tf.make_ndarray(by_name["scaled"].attr["value"].tensor).tolist() == (2 * weight).tolist()


def test_fold_constants_evaluates_a_node_colocated_with_one_it_does_not_read(tf):
    # a TensorArray's stack colocates its constants with the array; the part of the graph
    # TensorFlow evaluates holds what the folded nodes read, not the node they are
    # colocated with, and loads without that constraint
    from npu_compiler.platform.graph_transforms import TransformGraph

    def build(tf):
        x = tf.placeholder(tf.float32, [2], name="x")
        with tf.colocate_with(x):
            c = tf.constant([0.5, 1.0], name="c")
        with tf.colocate_with(c):
            s = tf.floor(c, name="s")
        tf.multiply(x, s, name="y")
    source = graph_of(tf, build)
    assert list(nodes(source)["c"].attr["_class"].list.s) == [b"loc:@x"]
    gd = TransformGraph(source, ["x"], ["y"], ["strip_unused_nodes", "fold_constants"])
    by_name = nodes(gd)
    assert by_name["s"].op == "Const" and set(by_name) == {"x", "s", "y"}
    np.testing.assert_allclose(tf.make_ndarray(by_name["s"].attr["value"].tensor), [0.0, 1.0])
    assert list(nodes(source)["c"].attr["_class"].list.s) == [b"loc:@x"]  # the source graph is left as it was


def test_fold_constants_runs_nothing_unsafe(tf):
    from npu_compiler.platform.graph_transforms import TransformGraph

    def build(tf):
        name = tf.constant("no_such_file")
        tf.io.read_file(name, name="y")
    gd = TransformGraph(graph_of(tf, build), [], ["y"], ["fold_constants"])
    assert nodes(gd)["y"].op == "ReadFile"


def test_rewrites_leave_their_input_graph_and_print_nothing(tf, capsys):
    from npu_compiler.platform import graphdef_rewrite as rw

    def build(tf):
        x = tf.placeholder(tf.float32, [1, 4], name="x")
        w = tf.constant(np.ones([4, 300], np.float32))
        tf.nn.selu(tf.matmul(x, w, name="mm"), name="y")
    gd = graph_of(tf, build)
    before = gd.SerializeToString()
    assert rw.get_weight_max_min_size(gd, {"x": [1, 4]}) == (2400, 2400)
    assert rw.conv2d_use_cache(2400, 2400, 4096) is True and rw.conv2d_use_cache(0, 0, 4096) is False
    assert rw.split_selu(gd, {}) != gd
    rw.fold_batch_norms(gd, [])
    for split in (rw.split_conv2d_biasadd_relu, rw.split_conv2d_biasadd, rw.split_conv2d, rw.split_matmul):
        split(gd, {"x": [1, 4]}, ["y"], 1024, False)
    assert gd.SerializeToString() == before
    assert capsys.readouterr().out == ""


def test_hex_dump():
    from npu_compiler.platform.hex_tools import xxd
    assert xxd(b"") == ""
    assert xxd(bytes(range(13))) == ("\n  0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,"
                                     "\n  0x0c")


def test_platform_names_resolve_for_every_generation():
    import importlib
    from npu_compiler.platform import graphdef_rewrite, hex_tools
    for gen in ("d100", "v120", "v122", "v150", "d180"):
        assert importlib.import_module("npu_compiler.%s.graphdef_rewrite" % gen) is graphdef_rewrite
        assert importlib.import_module("npu_compiler.%s.hex_tools" % gen) is hex_tools


def test_the_graph_modules_import_no_circle():
    """The load's rewrites and the graph-transform tool's stand-in share their helpers through
    a module that imports neither; neither imports the other's reader (graph_transforms
    calls the rewrites, never the other way round)."""
    import ast
    import pathlib

    import npu_compiler.platform as platform

    def imported(name):
        tree = ast.parse((pathlib.Path(platform.__file__).parent / (name + ".py")).read_text())
        found = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and node.module:
                found |= {node.module.rpartition(".")[2]} | {a.name for a in node.names}
            elif isinstance(node, ast.Import):
                found |= {a.name.rpartition(".")[2] for a in node.names}
        return found & {"graph_transforms", "graphdef_rewrite", "graphdef_support"}

    assert imported("graphdef_support") == set()
    assert imported("graphdef_rewrite") == {"graphdef_support"}
    assert imported("graph_transforms") == {"graphdef_rewrite", "graphdef_support"}
