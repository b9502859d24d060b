"""The graph builder: wrappers, connection by name and port, port operators, use marking,
pruning and ordering."""
import types

import pytest


def node(name, op, *inputs):
    return types.SimpleNamespace(name=name, op=op, attr={}, input=list(inputs))


@pytest.fixture
def ops():
    import npu_compiler.d100.ops as module
    return module


@pytest.fixture
def gb(ops, monkeypatch):
    """The builder with a factory of plain operators of each type; Split, Switch and
    TensorArrayV3 get port operators."""
    import npu_compiler.d100.graph_builder as module

    def typed(type_, device="npu", ports=None):
        def make(name, attrs):
            op = ops.OpsBase(name, attrs)
            op._type, op._device = type_, device
            if ports:
                op._vx_expand_factory = typed(ports)
            return op
        return make

    table = {"Split": typed("Split", ports="Split_1"), "Switch": typed("Switch", ports="Switch_1"),
             "TensorArrayV3": typed("TensorArrayV3", ports="TensorArrayV3_1"),
             "Identity": typed("Identity", "skip")}

    class Factory:
        @classmethod
        def get_op_by_type(cls, type_):
            return table.get(type_, typed(type_))

    monkeypatch.setattr(module, "OpsFactory", Factory, raising=False)
    return module


def names(ops_list):
    return [op.name for op in ops_list]


def wrap(gb, ops, name, inputs=(), device="npu"):
    op = ops.OpsBase(name, {})
    op._device = device
    return gb.VXOpsDecoration(op, list(inputs))


def test_decoration_fields_and_text(gb, ops):
    d = wrap(gb, ops, "a", device="skip")
    assert (d._skip, d.need_expand, d._raw_expand_factory, d.use) == (True, False, None, False)
    assert str(d) == "name: a\n" + "\n" * 4
    b = wrap(gb, ops, "b", ["a"])
    b.connect_ops([(d, "a")])
    assert str(b) == "name: b\ninput_op_name:\n\ta \n\n\n\n"
    assert str(d) == "name: a\n\n\noutput_op_name:\n\tb \n\n"
    # the setter takes the decorations given, not the list: later edits of it do not show
    mine = [b, b]
    d.output_ops = mine
    mine.append(d)
    assert d.output_ops == [b, b] and str(d) == "name: a\n\n\noutput_op_name:\n\tb \tb \n\n"
    with pytest.raises(TypeError, match=r"^a decoration links to decorations, not 'str'$"):
        d.output_ops = [b, "c"]
    assert d.output_ops == [b, b]


# Each edit done on a decoration's list property and on a list of the same items: the
# property is a live view, so the links hold what the list holds.
EDITS = {
    "append": lambda l, a, b, c: l.append(c),
    "extend": lambda l, a, b, c: l.extend((c, a)),
    "+=": lambda l, a, b, c: l.__iadd__([c]) and None,
    "insert-before-last": lambda l, a, b, c: l.insert(-1, c),
    "insert-past-the-end": lambda l, a, b, c: l.insert(9, c),
    "insert-before-the-start": lambda l, a, b, c: l.insert(-9, c),
    "set-from-the-end": lambda l, a, b, c: l.__setitem__(-2, c),
    "delete-first": lambda l, a, b, c: l.__delitem__(0),
    "remove-first-equal": lambda l, a, b, c: l.remove(a),
    "pop-last": lambda l, a, b, c: l.pop(),
    "pop-first": lambda l, a, b, c: l.pop(0),
    "clear": lambda l, a, b, c: l.clear(),
    "read": lambda l, a, b, c: (l.index(b), l.count(a), c in l, a in l, len(l), [x.name for x in l[::-1]],
                                l[-1] is l[2], bool(l)),
}


@pytest.mark.parametrize("edit", EDITS.values(), ids=EDITS.keys())
def test_a_list_property_is_a_live_view_of_the_links(gb, ops, edit):
    p, a, b, c = (wrap(gb, ops, n) for n in "pabc")
    for reader in (a, b, a):
        reader.connect_ops([(p, "p")])
    model = [a, b, a]
    assert edit(p.output_ops, a, b, c) == edit(model, a, b, c)
    assert p.output_ops == model and not p.output_ops != model and list(p.output_ops) == model
    assert p.output_ops != tuple(model)  # compared as a list compares
    p.set_raw_op()
    assert names(p.raw_op.output_ops) == names(model)
    assert p.output_ports == [[a, b, a]] and a.input_ops == [p, p]  # the other lists stand


def test_view_errors_and_a_port_view(gb, ops):
    p, a, b = (wrap(gb, ops, n) for n in "pab")
    a.connect_ops([(p, "p:1")])
    port = p.output_ports[1]
    port.append(b)  # a port's readers are a view too
    assert p.output_ports == [[], [a, b]] and p.output_ops == [a]
    for error, edit in [(IndexError, lambda: port[2]), (IndexError, lambda: port.pop(-3)),
                        (IndexError, lambda: p.output_ports[0].pop()), (ValueError, lambda: port.remove(p)),
                        (ValueError, lambda: port.index(p)), (TypeError, lambda: port.append("a")),
                        (TypeError, lambda: port.extend([b, 1]))]:
        with pytest.raises(error):
            edit()
    assert p.output_ports == [[], [a, b]]  # nothing changed by a refused edit


def test_decorations_linked_both_ways_are_collected(gb, ops):
    import gc
    import weakref
    p, a = wrap(gb, ops, "p"), wrap(gb, ops, "a", ["p"])
    a.connect_ops([(p, "p")])
    gone = [weakref.ref(p), weakref.ref(a)]
    del p, a
    gc.collect()
    assert [r() for r in gone] == [None, None]


def test_remove_splices_a_pass_through(gb, ops):
    p, x, c1, c2, c3, other = (wrap(gb, ops, n) for n in ("p", "x", "c1", "c2", "c3", "o"))
    x = wrap(gb, ops, "x", ["p"], device="skip")
    p.output_ops.extend([other, other, x, other])
    x.input_ops.append(p)
    for c in (c1, c2, c3):
        x.output_ops.append(c)
        c.input_ops.extend([x, x])
    assert x.simplify_skip_op()
    assert [d.name for d in p.output_ops] == ["o", "o", "c1", "c2", "c3", "o"]
    assert all(c.input_ops == [p, p] for c in (c1, c2, c3))
    two = wrap(gb, ops, "two", device="skip")
    two.input_ops.extend([p, p])
    two.output_ops.append(c1)
    with pytest.raises(AssertionError, match=r"^\[BUG\] two remove error, input_ops must be length 1$"):
        two._remove()
    assert not wrap(gb, ops, "lone", device="skip").simplify_skip_op()


def test_split_read_only_on_port_2(gb):
    g = gb.VXOpsGraph([node("x", "Placeholder"), node("s", "Split", "x"), node("y", "Relu", "s:2")], ["y"])
    # the port operators s and s:1 are made, then pruned: nothing reads them
    assert names(g.ops) == [d.name for d in g._vx_graph] == ["x", "s", "s:2", "y"]
    assert [op.type for op in g.ops] == ["Placeholder", "Split", "Split_1", "Relu"]



def test_decorations_go_with_their_graph(gb, collector_off, every_decoration):
    # The port decorations s and s:1 are pruned, yet their producer's ports keep them: the
    # graph unlinks every decoration as it goes, so they are freed without the collector.
    import weakref

    def build():
        g = gb.VXOpsGraph([node("x", "Placeholder"), node("s", "Split", "x"), node("y", "Relu", "s:2")], ["y"])
        made = every_decoration(g._vx_graph)
        assert sorted(d.name for d in made if not d.use) == ["s", "s:1"]
        return [weakref.ref(d) for d in made], g.ops

    gone, ops = build()
    assert len(gone) == 6 and [r() for r in gone] == [None] * 6
    assert names(ops) == ["x", "s", "s:2", "y"] and ops[3].input_ops == [ops[2]]

def test_split_port_operators_are_made_up_to_the_highest_port(gb, ops):
    s = gb.VXOpsDecoration(gb.OpsFactory.get_op_by_type("Split")("s", {}), [])
    y = wrap(gb, ops, "y", ["s:2"])
    y.connect_ops([(s, "s:2")])
    made = s.expand_ops()
    assert [d.name for d in made] == ["s", "s:1", "s:2"]
    assert [d.output_ops for d in made[:2]] == [[], []] and made[2].output_ops == [y]
    assert y.input_ops == [made[2]] and s.output_ops == made


@pytest.mark.parametrize("type_, attrs, port_class", [
    ("Split", {"num_split": 3}, "OpsSplit_1"), ("Unpack", {"axis": 0, "num": 3}, "OpsUnpack_1")])
def test_the_operators_own_port_operators_are_the_catalogues(ops, type_, attrs, port_class):
    # the real factory: the producer's core makes each port operator, the builder takes its
    # host object, which has no node attributes of its own
    import npu_compiler.d100.graph_builder as module
    inputs = ("a", "x") if type_ == "Split" else ("x",)
    nodes = [node("x", "Placeholder"), node("a", "Placeholder"),
             types.SimpleNamespace(name="p", op=type_, attr=attrs, input=list(inputs)), node("y", "Relu", "p:2")]
    g = module.VXOpsGraph(nodes, ["y"])
    port = g.ops[-1].input_ops[0]
    assert type(port) is getattr(ops, port_class) and g.ops[-2] is port
    assert (port.name, port._aux, port._attrs, port.need_expand) == ("p:2", 2, None, False)
    assert port.input_ops[0].vx_expand_factory is getattr(ops, port_class)


def test_switch_read_on_port_0_gets_both_ports(gb):
    g = gb.VXOpsGraph([node("x", "Placeholder"), node("p", "Less"), node("sw", "Switch", "x", "p"),
                       node("y", "Relu", "sw")], ["y"])
    assert [d.name for d in g._vx_graph] == ["x", "p", "sw", "sw", "sw:1", "y"]
    assert [op.type for op in g.ops] == ["Placeholder", "Less", "Switch", "Switch_1", "Switch_1", "Relu"]
    y = g.ops[-1]
    assert y.input_ops[0].type == "Switch_1"


def test_explicit_port_0_reads_the_port_operator(gb):
    g = gb.VXOpsGraph([node("x", "Placeholder"), node("s", "Split", "x"), node("y", "Add", "s:0", "s:1")], ["y"])
    y = g.ops[-1]
    assert [op.type for op in y.input_ops] == ["Split_1", "Split_1"]
    assert names(y.input_ops) == ["s", "s:1"]


def test_tensor_array_port_0_stays_on_the_array(gb):
    g = gb.VXOpsGraph([node("ta", "TensorArrayV3"), node("a", "Relu", "ta"), node("b", "Relu", "ta:1"),
                       node("o", "Add", "a", "b")], ["o"])
    ta = g.ops[0]
    assert names(ta.output_ops) == ["a", "ta:1"]


def by_hand(gb, nodes):
    """The graph of `nodes` built through the host's decorations: each connected by its
    inputs' names, each expanding one followed by its port decorations."""
    made = {}
    for n in nodes:
        made[n.name] = gb.VXOpsDecoration(gb.OpsFactory.get_op_by_type(n.op)(n.name, {}), list(n.input))
    for n in nodes:
        made[n.name].connect_ops([(made[i.lstrip("^").split(":")[0]], i) for i in n.input])
    listed = []
    for n in nodes:
        d = made[n.name]
        listed += [d] + (list(d.expand_ops()) if d.need_expand else [])
    return listed


def links_of(decorations):
    return [(d.name, names(d.input_ops), names(d.output_ops), [names(p) for p in d.output_ports])
            for d in decorations]


@pytest.mark.parametrize("nodes, outputs", [
    # a Split read on each port, by its name and as "s:k"
    ([node("x", "Placeholder"), node("s", "Split", "x"), node("a", "Relu", "s"), node("b", "Relu", "s:1"),
      node("c", "Relu", "s:2")], ["a", "b", "c"]),
    # port 0 named explicitly, two ports read by one node
    ([node("x", "Placeholder"), node("s", "Split", "x"), node("y", "Add", "s:0", "s:1"), node("z", "Relu", "s:2")],
     ["y", "z"]),
    # a Switch read on port 0 alone gets both port nodes; read on both
    ([node("x", "Placeholder"), node("p", "Less"), node("sw", "Switch", "x", "p"), node("y", "Relu", "sw")], ["y"]),
    ([node("x", "Placeholder"), node("p", "Less"), node("sw", "Switch", "x", "p"), node("y", "Relu", "sw"),
      node("z", "Relu", "sw:1")], ["y", "z"]),
    # a TensorArrayV3's port 0 stays on the array
    ([node("ta", "TensorArrayV3"), node("a", "Relu", "ta"), node("b", "Relu", "ta:1"), node("o", "Add", "a", "b")],
     ["o"]),
], ids=["split", "split-port-0", "switch-one-port", "switch-both", "tensor-array"])
def test_the_host_decorations_link_as_the_graphs_links_do(gb, nodes, outputs):
    """The host's decorations (connect_ops, expand_ops) and the graph's own links give every
    node the same producers, readers and readers per port."""
    g = gb.VXOpsGraph(nodes, outputs)
    assert links_of(by_hand(gb, nodes)) == links_of(g._vx_graph)


def test_order_puts_producers_first_and_prunes(gb):
    g = gb.VXOpsGraph([node("c", "Relu", "b"), node("b", "Relu", "a", "^a"), node("a", "Placeholder"),
                       node("dead", "Relu", "a")], ["c"])
    assert names(g.ops) == ["a", "b", "c"]
    a = g.ops[0]
    assert names(a.output_ops) == ["b", "b"]
    assert g.ops is g.ops


def test_while_loop_order_and_a_cycle_without_next_iteration(gb):
    g = gb.VXOpsGraph([node("x", "Placeholder"), node("enter", "Enter", "x"), node("merge", "Merge", "enter", "next"),
                       node("body", "Relu", "merge"), node("next", "NextIteration", "body"),
                       node("exit", "Exit", "merge")], ["exit", "next"])
    assert names(g.ops) == ["x", "enter", "merge", "body", "next", "exit"]
    with pytest.raises(AssertionError, match=r"^\[ERROR\] the graph has a cycle through"):
        gb.VXOpsGraph([node("a", "Relu", "b"), node("b", "Relu", "a")], ["a"])


def test_duplicate_names_and_unknown_inputs(gb):
    g = gb.VXOpsGraph([node("a", "Placeholder"), node("a", "Const"), node("b", "Relu", "a")], ["b"])
    assert [op.type for op in g.ops] == ["Const", "Relu"]
    with pytest.raises(AssertionError, match=r'^\[ERROR\] input "nope" of b names no node of the graph$'):
        gb.VXOpsGraph([node("b", "Relu", "nope")], ["b"])
    # "a:x" names a node "a:x", as TensorFlow's import reads it: none of the graph's
    with pytest.raises(AssertionError, match=r'^\[ERROR\] input "a:x" of b names no node of the graph$'):
        gb.VXOpsGraph([node("a", "Placeholder"), node("b", "Relu", "a:x")], ["b"])


def test_deep_chain_builds_without_recursion(gb):
    nodes = [node("n0", "Placeholder")] + [node("n%d" % i, "Relu", "n%d" % (i - 1)) for i in range(1, 20000)]
    g = gb.VXOpsGraph(list(reversed(nodes)), ["n19999"])
    assert names(g.ops)[:2] == ["n0", "n1"] and len(g.ops) == 20000


class Names(list):
    """A node's input list that a weak reference can watch."""


def test_a_finished_build_is_collected(gb):
    """Decorations link to each other both ways and hold their nodes' input lists: once the
    builder is dropped, the cycle collector takes them (and so lets the parsed graph go)."""
    import gc
    import weakref
    nodes = [node("b", "Relu"), node("a", "Placeholder")]
    nodes[0].input = Names(["a"])
    watched = weakref.ref(nodes[0].input)
    g = gb.VXOpsGraph(nodes, ["b"])
    kept_ops = g.ops
    del g, nodes
    gc.collect()
    assert watched() is None
    assert names(kept_ops) == ["a", "b"] and names(kept_ops[0].output_ops) == ["b"]


def node_defs(tf):
    """A graph of attributes the operators read at construction, as TensorFlow's NodeDefs."""
    attr = tf.compat.v1.AttrValue
    x = tf.compat.v1.NodeDef(name="x", op="Placeholder")
    split = tf.compat.v1.NodeDef(name="s", op="Split", input=["axis", "x"], attr={"num_split": attr(i=2)})
    axis = tf.compat.v1.NodeDef(name="axis", op="Const", attr={
        "value": attr(tensor=tf.make_tensor_proto(1, tf.int32)), "dtype": attr(type=3)})
    squeeze = tf.compat.v1.NodeDef(name="q", op="Squeeze", input=["s:1"],
                                   attr={"squeeze_dims": attr(list=attr.ListValue(i=[0, -1]))})
    matmul = tf.compat.v1.NodeDef(name="m", op="MatMul", input=["q", "q"], attr={"transpose_b": attr(b=True)})
    return [x, axis, split, squeeze, matmul]


def read_fields(ops_list):
    fields = {"OpsSplit": lambda op: op._num_split, "OpsSqueeze": lambda op: op._squeeze_dims,
              "OpsMatMul": lambda op: (op._transpose_a, op._transpose_b), "OpsConst": lambda op: (list(op.value), op.shape)}
    return [(op.name, type(op).__name__, fields.get(type(op).__name__, lambda op: None)(op),
             [i.name for i in op.input_ops]) for op in ops_list]


def test_tensorflows_messages_stand_ins_and_the_records_build_the_same_operators(ops):
    """The builder reads every node list as the compiler's records: TensorFlow's messages by
    their bytes, a caller's stand-ins by their fields (plain values as the attribute members
    they stand for), the compiler's own graph as it stands; each operator takes its record's
    attribute map."""
    import tensorflow as tf
    import npu_compiler.d100.graph_builder as module
    from npu_compiler.platform import graphdef_rewrite_core as core
    from npu_compiler.platform.graphdef_support import graph_records
    defs = node_defs(tf)
    records = graph_records(tf.compat.v1.GraphDef(node=defs)).node
    stand_ins = [types.SimpleNamespace(name=n.name, op=n.op, input=list(n.input), attr=a) for n, a in zip(defs, [
        {}, {"value": tf.make_tensor_proto(1, tf.int32), "dtype": defs[1].attr["dtype"]}, {"num_split": 2},
        {"squeeze_dims": [0, -1]}, {"transpose_b": True}])]
    built = [module.VXOpsGraph(nodes, ["m"]).ops for nodes in (defs, records, stand_ins)]
    assert read_fields(built[0]) == read_fields(built[1]) == read_fields(built[2])
    assert read_fields(built[0])[-1][1:3] == ("OpsMatMul", (False, True))
    assert [f[2] for f in read_fields(built[0]) if f[1] in ("OpsSplit", "OpsSqueeze", "OpsConst")] == [
        ([1.0], []), 2, [0, -1]]
    assert all(isinstance(op._attrs, core.NodeAttrMap) for op in built[2] if op._attrs is not None)
    with pytest.raises(TypeError, match=r"^attribute num_split of node s is no attribute value: 'object'$"):
        module.VXOpsGraph([types.SimpleNamespace(name="s", op="Split", input=[], attr={"num_split": object()})], ["s"])


def test_the_builder_lays_a_loop_out_by_the_checks_analysis(gb):
    """check_loop_frames' analysis (each Exit's frame, the working order) is the one the
    builder of the same nodes takes; one of another graph is refused."""
    loop = [node("x", "Placeholder"), node("enter", "Enter", "x"), node("merge", "Merge", "enter", "next"),
            node("cond", "LoopCond", "merge"), node("switch", "Switch", "merge", "cond"),
            node("body", "Relu", "switch:1"), node("next", "NextIteration", "body"), node("exit", "Exit", "switch")]
    shuffled = [loop[k] for k in (7, 5, 0, 3, 6, 1, 4, 2)]
    checked = gb.check_loop_frames(shuffled, ["exit"])
    assert (checked.nodes, checked.exit_frames) == (8, {"exit": "enter"})
    assert [shuffled[k].name for k in checked.order] == ["x", "enter", "merge", "cond", "switch", "body", "next",
                                                         "exit"]
    given = gb.VXOpsGraph(shuffled, ["exit"], frames_checked=checked)
    assert names(given.ops) == names(gb.VXOpsGraph(shuffled, ["exit"]).ops)
    with pytest.raises(AssertionError, match=r"^\[BUG\] the loop frames were analysed on 8 nodes, the graph builder "
                                             r"takes 7$"):
        gb.VXOpsGraph(shuffled[1:], ["exit"], frames_checked=checked)


def test_the_builders_operators_are_the_ones_their_classes_make(ops):
    """The builder makes the catalogue's operators in C++ from the nodes' records: each is the
    operator its class makes from the same node (class, fields, text form), numbered in the
    order made and counted on the classes' counter; a host subclass the factory gives is
    called as the host calls it."""
    import npu_compiler.d100.graph_builder as module
    tf = pytest.importorskip("tensorflow")
    from npu_compiler.platform import graphdef_rewrite_core as core
    c = tf.compat.v1.NodeDef(name="c", op="Const")
    c.attr["value"].tensor.CopyFrom(tf.make_tensor_proto([1.0, 2.0, 3.0, 4.0], tf.float32))
    s = tf.compat.v1.NodeDef(name="s", op="Squeeze", input=["c"])
    s.attr["squeeze_dims"].list.i.extend([0])
    nodes = [tf.compat.v1.NodeDef(name="x", op="Placeholder"), c, s,
             tf.compat.v1.NodeDef(name="g", op="Sigmoid", input=["x"]),
             tf.compat.v1.NodeDef(name="y", op="AddV2", input=["g", "s"])]
    records = core.GraphRecords.FromString(tf.compat.v1.GraphDef(node=nodes).SerializeToString())

    first = ops.OpsBase.UID
    built = module.VXOpsGraph(records.node, ["y"]).ops
    assert sorted(op.uid for op in built) == list(range(first, first + 5)) and ops.OpsBase.UID == first + 5

    def fields(op):
        value = None if op._value is None else op._value.tolist()
        return (op._type, op._type_id, op._device, op._input_num, op._need_expand, op._resident_mem, op._io_type,
                op._shape, value, dict(op._extra_attr), op._priv_attr)

    for op in built:
        again = type(op)(op.name, core.node_attrs(next(n for n in nodes if n.name == op.name).SerializeToString()))
        assert type(again) is ops.OpsFactory.get_op_by_type(op._type)
        assert fields(again) == fields(op) and again._attrs == op._attrs
    sigmoid = next(op for op in built if op.name == "g")
    assert sigmoid.fitting_params is not None and not sigmoid._resident_mem
    squeeze = next(op for op in built if op.name == "s")
    assert squeeze._squeeze_dims == [0]


def test_a_host_subclass_the_factory_gives_is_called_as_the_host_calls_it(ops, monkeypatch):
    import npu_compiler.d100.graph_builder as module
    made = []

    class Relu(ops.OpsRelu):
        def __init__(self, name, attrs):
            made.append(name)
            super().__init__(name, attrs)

    table = dict(ops.OpsFactory.OPS_MAP)
    monkeypatch.setattr(module, "OpsFactory", type("Factory", (), {"get_op_by_type": classmethod(
        lambda cls, type_: Relu if type_ == "Relu" else table[type_]["obj"] if type_ in table else None)}),
        raising=False)
    g = module.VXOpsGraph([node("x", "Placeholder"), node("r", "Relu", "x")], ["r"])
    assert made == ["r"] and type(g.ops[-1]) is Relu and g.ops[-1]._attrs is not None
