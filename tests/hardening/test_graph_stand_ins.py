"""The graph-transform and graph-rewrite stand-ins on graphs that the driver's own
checks would refuse earlier: they guard themselves too."""
import pytest

from npu_compiler.platform.graph_transforms import TransformGraph
from npu_compiler.platform.graphdef_rewrite import remove_training_nodes

FOLD = ["strip_unused_nodes", "fold_constants"]


def ops_of(graph_def):
    return {n.name: n.op for n in graph_def.node}


def test_fill_too_large_for_the_npu_is_not_evaluated(graph):
    dims = graph.const("dims", [2], [1048576, 1024], dtype=graph.types.DT_INT32)
    dims.attr["value"].tensor.int_val[:] = [1048576, 1024]
    graph.const("zero", [])
    graph.node("f", "Fill", ["dims", "zero"], T=graph.types.DT_FLOAT, index_type=graph.types.DT_INT32)
    graph.identity("y", "f")
    with pytest.raises(AssertionError) as e:
        TransformGraph(graph.graph, [], ["y"], FOLD)
    assert str(e.value) == ("[ERROR] node 'f' (Fill) gives a tensor of shape [1048576, 1024]: 4294967296 bytes, "
                            "more than the 268435456 bytes of an NPU address space")


def test_constant_read_too_large_for_the_npu_is_refused(graph):
    graph.const("c", [65536, 8192])
    graph.identity("y", "c")
    with pytest.raises(AssertionError) as e:
        TransformGraph(graph.graph, [], ["y"], FOLD)
    assert str(e.value) == ("[ERROR] node 'y' (Identity) gives a tensor of shape [65536, 8192]: 2147483648 bytes, "
                            "more than the 268435456 bytes of an NPU address space")


@pytest.mark.parametrize("waits_on, folded", [("write", False), ("pure", True)])
def test_constants_waiting_on_impure_nodes_are_not_evaluated(tf, tmp_path, waits_on, folded):
    target = tmp_path / "written.txt"
    g = tf.Graph()
    with g.as_default():
        gate = (tf.io.write_file(str(target), "from the model", name="gate") if waits_on == "write"
                else tf.constant(0.0, name="gate"))
        with tf.control_dependencies([gate]):
            c = tf.constant(2.0, shape=[1, 4], name="c")
        tf.identity(c, name="y")
    out = TransformGraph(g.as_graph_def(), [], ["y"], FOLD)
    assert (ops_of(out)["y"] == "Const") is folded
    assert not target.exists()


def test_a_long_chain_listed_outputs_first_folds(graph):
    names = ["n%d" % i for i in range(1000)]
    graph.const("c", [1, 4])
    for i in reversed(range(1000)):
        graph.identity(names[i], names[i - 1] if i else "c")
    out = TransformGraph(graph.graph, [], ["n999"], FOLD)
    assert ops_of(out) == {"n999": "Const"}


def test_each_link_of_a_long_identity_chain_becomes_a_copy_of_its_const(graph):
    """An Identity chain behind a Const, each link read by the next: every link the
    outputs keep becomes a copy of the Const, the last one included."""
    from tensorflow.core.framework import graph_pb2
    graph.placeholder("x", [1, 4])
    graph.const("c", [1, 4], [1.0, 2.0, 3.0, 4.0])
    for length in (300, 600):
        g = graph_pb2.GraphDef()
        g.CopyFrom(graph.graph)
        for i in range(length):
            n = g.node.add()
            n.CopyFrom(graph.graph.node[1])
            n.name, n.op = "i%d" % i, "Identity"
            del n.attr["value"]
            n.attr["T"].CopyFrom(n.attr.pop("dtype"))
            n.input.append("i%d" % (i - 1) if i else "c")
        out = TransformGraph(g, ["x"], ["i%d" % (length - 1), "x"], FOLD)
        last = {n.name: n for n in out.node}["i%d" % (length - 1)]
        assert last.op == "Const" and list(last.attr["value"].tensor.float_val) == [1.0, 2.0, 3.0, 4.0]
        assert sorted(n.name for n in out.node) == sorted(["i%d" % (length - 1), "x"])


def cyclic(graph):
    graph.placeholder("x", [1, 4])
    graph.identity("y", "a")
    graph.identity("a", "b")
    graph.identity("b", "a")
    return graph.graph


@pytest.mark.parametrize("run, line", [
    (lambda g: TransformGraph(g, ["x"], ["y"], ["fold_constants"]),
     "[ERROR] constant folding: the graph has a cycle: 'a' reads 'b', 'b' reads 'a'"),
    (lambda g: remove_training_nodes(g, ["y"]),
     "[ERROR] remove_training_nodes: the graph has a cycle: 'a' reads 'b', 'b' reads 'a'"),
])
def test_cycles_are_refused_before_tensorflow_sees_them(graph, run, line):
    with pytest.raises(AssertionError) as e:
        run(cyclic(graph))
    assert str(e.value) == line


@pytest.mark.parametrize("build, line", [
    (lambda g: g.node("y", "Identity", ["c"]),  # no element type
     "[ERROR] node 'y' (Identity) has no attribute T (the element type of its input 'c')"),
    (lambda g: g.identity("y", "c:1"), "[ERROR] node 'y' (Identity) reads 'c:1', an output 'c' does not have: it has one"),
])
def test_malformed_constant_nodes_are_refused_in_one_line_naming_the_node(graph, build, line):
    graph.const("c", [1, 4])
    build(graph)
    with pytest.raises(AssertionError) as e:
        TransformGraph(graph.graph, [], ["y"], FOLD)
    assert str(e.value) == line


def test_training_node_removal_follows_port_zero_references(graph):
    graph.placeholder("x", [1, 4])
    graph.identity("a", "x")
    graph.identity("y", "a:0")
    out = remove_training_nodes(graph.graph, ["y"])
    names = set(ops_of(out))
    assert all(i.split(":")[0].lstrip("^") in names for n in out.node for i in n.input)
    assert ops_of(out) == {"x": "Placeholder", "y": "Identity"}
