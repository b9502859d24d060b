import pytest


def graph_def(tf, build):
    with tf.Graph().as_default() as graph:
        build(tf)
    return graph.as_graph_def()


def by_name(gd):
    return {n.name: n for n in gd.node}


def names(ops):
    return [op.name for op in ops]


def chain(tf):
    a = tf.placeholder(tf.float32, [1, 4], name="A")
    b = tf.identity(a, name="B")
    tf.nn.relu(b, name="C")
    tf.identity(a, name="D")  # needed by no output


def test_order_follows_the_inputs(gb, tf, tracker):
    nodes = by_name(graph_def(tf, chain))
    graph = gb.VXOpsGraph([nodes["C"], nodes["A"], nodes["B"]], ["C"], tracker)
    ops = graph.ops
    assert names(ops) == ["A", "B", "C"] and graph.ops is ops
    a, b, c = ops
    assert b.input_ops == [a] and c.input_ops == [b] and a.output_ops == [b]
    assert [type(op).__name__ for op in ops] == ["OpsPlaceholder", "OpsIdentity", "OpsRelu"]


def test_what_no_output_needs_is_pruned(gb, tf, tracker):
    gd = graph_def(tf, chain)
    ops = gb.VXOpsGraph(gd.node, ["C"], tracker).ops
    assert "D" not in names(ops)
    assert all("D" not in names(op.output_ops) for op in ops)
    assert gb.VXOpsGraph(gd.node, ["nothing"], tracker).ops == []
    both = gb.VXOpsGraph(gd.node, {"C", "D"}, tracker).ops
    assert names(both) == ["A", "B", "C", "D"] and names(both[0].output_ops) == ["B", "D"]


def test_control_input_is_an_ordinary_link(gb, tf, tracker):
    def build(tf):
        a = tf.placeholder(tf.float32, [2], name="A")
        x = tf.placeholder(tf.float32, [2], name="X")
        with tf.control_dependencies([a]):
            tf.identity(x, name="B")
    nodes = by_name(graph_def(tf, build))
    assert list(nodes["B"].input) == ["X", "^A"]
    ops = gb.VXOpsGraph([nodes["B"], nodes["A"], nodes["X"]], ["B"], tracker).ops
    assert names(ops) == ["X", "A", "B"]
    assert names(ops[2].input_ops) == ["X", "A"] and names(ops[1].output_ops) == ["B"]


def split_graph(tf):
    x = tf.placeholder(tf.float32, [1, 6], name="x")
    parts = tf.split(x, 3, axis=1, name="s")
    tf.nn.relu(parts[0], name="r0")
    tf.nn.relu(parts[2], name="r2")
    tf.math.exp(parts[2], name="e2")


def test_split_ports_become_views(gb, tf, tracker):
    gd = graph_def(tf, split_graph)
    assert list(by_name(gd)["r2"].input) == ["s:2"]
    ops = gb.VXOpsGraph(gd.node, ["r2"], tracker).ops
    assert names(ops) == ["x", "s/split_dim", "s", "s:2", "r2"]
    split, view, relu = ops[2], ops[3], ops[4]
    assert type(view).__name__ == "OpsSubSplit" and view.aux == 2 and view.attrs is None
    assert view.input_ops == [split] and split.output_ops == [view]
    assert relu.input_ops == [view] and view.output_ops == [relu]



def test_decorations_go_with_their_graph(gb, tf, tracker, collector_off, every_decoration):
    # Decorations link one another both ways, pruned ones too (their producer's ports keep
    # them): the graph unlinks them as it goes, so they are freed without the collector, and
    # with them the operators no output needed.
    import weakref

    def build():
        graph = gb.VXOpsGraph(graph_def(tf, split_graph).node, ["r2"], tracker)
        made = every_decoration(graph._vx_graph)
        pruned = [d for d in made if not d.use]
        assert sorted(d.name for d in pruned) == ["s", "s:1"]  # s: the view of port 0
        return [weakref.ref(d) for d in made] + [weakref.ref(d.raw_op) for d in pruned], graph.ops

    gone, ops = build()
    assert [r() for r in gone] == [None] * len(gone)
    assert names(ops) == ["x", "s/split_dim", "s", "s:2", "r2"] and ops[4].input_ops == [ops[3]]

def test_output_naming_a_split_keeps_its_port_zero_view(gb, tf, tracker):
    ops = gb.VXOpsGraph(graph_def(tf, split_graph).node, ["s"], tracker).ops
    assert names(ops) == ["x", "s/split_dim", "s", "s"]
    assert type(ops[3]).__name__ == "OpsSubSplit" and ops[3].aux == 0


def test_expansion_gives_every_port_a_view(gb, tf, tracker):
    nodes = by_name(graph_def(tf, split_graph))
    make = lambda name: gb.VXOpsDecoration(
        gb.OpsFactory.get_op_by_type(nodes[name].op)(name, nodes[name].attr, tracker), nodes[name].input)
    split, r0, r2, e2 = make("s"), make("r0"), make("r2"), make("e2")
    assert split._raw_expand_factory is gb.OpsSubSplit and r0._raw_expand_factory is None
    for consumer in (r0, r2, e2):
        consumer.connect_ops([[split, consumer.input_ops_name[0]]])
    assert [len(port) for port in split.output_ports] == [1, 0, 2]
    views = split.expand_ops(tracker)
    assert [v.name for v in views] == ["s", "s:1", "s:2"]
    assert split.output_ops == views and views[1].output_ops == []
    assert views[2].output_ops == [r2, e2] and r2.input_ops == [views[2]] and r0.input_ops == [views[0]]
    assert r0.expand_ops(tracker) == []


def test_consumer_reading_a_port_twice(gb, tf, tracker):
    def build(tf):
        parts = tf.split(tf.placeholder(tf.float32, [4], name="x"), 2, name="s")
        tf.add(parts[1], parts[1], name="twice")
    ops = gb.VXOpsGraph(graph_def(tf, build).node, ["twice"], tracker).ops
    view, add = ops[-2], ops[-1]
    assert view.name == "s:1" and add.input_ops == [view, view] and view.output_ops == [add, add]


@pytest.mark.parametrize("twin", ["A", "D"])
def test_two_nodes_of_one_name_are_refused(gb, tf, tracker, twin):
    gd = graph_def(tf, chain)
    gd.node.add().CopyFrom(by_name(gd)[twin])  # even one that no output needs: links to it are ambiguous
    with pytest.raises(AssertionError, match=r"^\[ERROR\] the graph has more than one node named %s$" % twin):
        gb.VXOpsGraph(gd.node, ["C"], tracker)


def test_a_long_chain_builds_without_deep_recursion(gb, tf, tracker):
    from tensorflow.core.framework import graph_pb2
    gd = graph_pb2.GraphDef()
    gd.node.add(name="n0", op="Placeholder")
    length = 60000
    for i in range(1, length):
        gd.node.add(name="n%d" % i, op="Identity", input=["n%d" % (i - 1)])
    nodes = list(reversed(gd.node))  # the output first: ordering must walk the whole chain
    ops = gb.VXOpsGraph(nodes, ["n%d" % (length - 1)], tracker).ops
    assert len(ops) == length and ops[0].name == "n0" and ops[-1].input_ops == [ops[-2]]


def test_port_lists_grow_to_the_port_read(gb, tracker):
    import npu_compiler.v150.graphdef_layers as gl
    producer = gb.VXOpsDecoration(gl.OpsPlaceholder("p", None, tracker), [])
    consumer = gb.VXOpsDecoration(gl.OpsIdentity("c", None, tracker), ["p:3"])
    consumer.connect_ops([[producer, "p:3"]])
    assert producer.output_ports == [[], [], [], [consumer]] and producer.output_ops == [consumer]
    assert consumer.input_ops == [producer]


def test_a_linked_decoration_lives_while_a_link_names_it(gb, tracker):
    """Decorations link one another by their C++ links; each holds the decorations its links
    name, so one the host no longer holds is still there to read through a link, and goes
    when the last link to it does."""
    import gc
    import weakref

    import npu_compiler.v150.graphdef_layers as gl
    producer = gb.VXOpsDecoration(gl.OpsPlaceholder("p", None, tracker), [])
    consumer = gb.VXOpsDecoration(gl.OpsIdentity("c", None, tracker), ["p"])
    consumer.connect_ops([[producer, "p"]])
    split = gb.VXOpsDecoration(gl.OpsSplit("s", None, tracker), ["c"])
    split.connect_ops([[consumer, "c"]])
    reader = gb.VXOpsDecoration(gl.OpsIdentity("r", None, tracker), ["s:1"])
    reader.connect_ops([[split, "s:1"]])
    gone = weakref.ref(producer)
    del producer
    gc.collect()
    assert consumer.input_ops[0].name == "p" and consumer.input_ops[0].output_ops == [consumer]
    # the port decorations the expansion makes are held by the split and their readers alone
    views = split.expand_ops(tracker)
    assert [v.name for v in views] == ["s", "s:1"]
    port = weakref.ref(views[1])
    del views
    gc.collect()
    assert reader.input_ops[0].name == "s:1" and reader.input_ops[0].input_ops == [split]
    assert split.output_ports[1][0] is reader.input_ops[0]
    # the links are cycles the host's collector sees: the decorations go with the last of them
    del consumer, split, reader
    gc.collect()
    assert gone() is None and port() is None


def test_text_forms(gb, tracker):
    import npu_compiler.v150.graphdef_layers as gl
    a1 = gb.VXOpsDecoration(gl.OpsPlaceholder("A1", None, tracker), [])
    a2 = gb.VXOpsDecoration(gl.OpsPlaceholder("A2", None, tracker), [])
    b = gb.VXOpsDecoration(gl.OpsIdentity("B", None, tracker), ["A1", "^A2"])
    assert str(a1) == "name: A1\n\n\n\n\n"
    b.connect_ops([[a1, "A1"], [a2, "^A2"]])
    assert str(b) == "name: B\ninput_op_name:\n\tA1 \tA2 \n\n\n\n"
    assert str(a1) == "name: A1\n\n\noutput_op_name:\n\tB \n\n"
    with pytest.raises(AssertionError, match=r"^\[BUG\] B insert error, input_ops must be length 1$"):
        b._insert([a1, a2], 0)


@pytest.mark.parametrize("edit, error, message", [
    (lambda gd: by_name(gd)["B"].input.__setitem__(0, "nowhere"), IndexError, r"^\[ERROR\] input nowhere of B"),
    (lambda gd: by_name(gd)["A"].input.append("C"), AssertionError, r"^\[ERROR\] the operator graph has a cycle"),
    (lambda gd: setattr(by_name(gd)["C"], "op", "Maximum"), TypeError, r"^\[ERROR\] Maximum is not supported!$"),
])
def test_graphs_that_cannot_be_built(gb, tf, tracker, edit, error, message):
    gd = graph_def(tf, chain)
    edit(gd)
    with pytest.raises(error, match=message):
        gb.VXOpsGraph(gd.node, ["C"], tracker)


def test_newest_generation_names_reach_these_modules(gb):
    import npu_compiler.d180.graph_builder as builder_alias
    import npu_compiler.d180.ops as ops_alias
    import npu_compiler.v150.graphdef_layers as layers
    assert builder_alias is gb and ops_alias is layers and gb.OpsFactory is layers.OpsFactory


def test_builder_takes_host_subclasses_of_operators(gb, tracker):
    import npu_compiler.v150.graphdef_layers as gl

    class Traced(gl.OpsPlaceholder):  # another module reaches its C++ object through the shared type
        pass

    producer = gb.VXOpsDecoration(Traced("p", None, tracker), [])
    consumer = gb.VXOpsDecoration(gl.OpsIdentity("c", None, tracker), ["p"])
    consumer.connect_ops([[producer, "p"]])
    producer.set_raw_op()
    consumer.set_raw_op()
    assert producer.name == "p" and consumer.raw_op.input_ops == [producer.raw_op]
    assert producer.raw_op.output_ops == [consumer.raw_op]
    with pytest.raises(TypeError, match="an operator is expected, not 'object'"):
        gb.VXOpsDecoration(object(), [])
