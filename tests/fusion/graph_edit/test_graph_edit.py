import pytest

from npu_compiler.d180.graph_edit import GraphEdit
from npu_compiler.v120.reference_tracker import Operator


class Op(Operator):
    """An IR operator; its links are live views of its own."""
    def __init__(self, name, fmt="fp16"):
        super().__init__(name)
        self.format = fmt

    def __repr__(self):
        return self.name


def link(producer, consumer):
    producer.output_ops.append(consumer)
    consumer.input_ops.append(producer)


def ids(ops):
    return [o.name for o in ops]


@pytest.mark.parametrize("is_separate", [True, False])
def test_append_after_an_operator_without_consumers(is_separate):
    src, op = Op("src", "int8"), Op("op")
    op.input_ops, op.output_ops = [Op("stale")], [Op("stale")]
    GraphEdit.append_op(src, op, is_separate)
    assert (op.input_ops, op.output_ops, src.output_ops, op.format) == ([src], [], [op], "int8")


def test_side_branch_keeps_the_consumers():
    src, a, b, op = Op("src"), Op("a"), Op("b"), Op("op")
    link(src, a), link(src, b)
    outputs = src.output_ops  # a view taken before sees the edit
    GraphEdit.append_op(src_op=src, op=op, is_separate=1)
    assert ids(outputs) == ["a", "b", "op"]
    assert a.input_ops == [src] and b.input_ops == [src] and op.output_ops == []


def test_in_line_takes_every_input_position_of_src():
    src, x, c, op = Op("src", "fp16"), Op("x"), Op("c"), Op("op")
    link(x, c), link(src, c), link(src, c)
    c_inputs = c.input_ops
    GraphEdit.append_op(src, op, False)
    assert ids(c_inputs) == ["x", "op", "op"]
    assert ids(op.output_ops) == ["c", "c"]
    assert src.output_ops == [op] and op.input_ops == [src] and op.format == "fp16"


def test_in_line_with_a_consumer_listed_once_moves_one_input():
    src, x, c, op = Op("src"), Op("x"), Op("c"), Op("op")
    c.input_ops = [x, src, src]
    src.output_ops = [c]
    GraphEdit.append_op(src, op, False)
    assert ids(c.input_ops) == ["x", "op", "src"]


def test_failed_in_line_insertion_changes_nothing():
    src, a, b, op = Op("src", "int8"), Op("a"), Op("b"), Op("op")
    link(src, a)
    src.output_ops.append(b)   # b does not list src among its inputs
    with pytest.raises(ValueError, match="src is not in input_ops of b"):
        GraphEdit.append_op(src, op, False)
    assert a.input_ops == [src] and ids(src.output_ops) == ["a", "b"]
    assert op.input_ops == [] and op.output_ops == [] and op.format == "fp16"


class Bare:
    def __init__(self):
        self.name, self.format = "bare", "fp16"
        self.input_ops, self.output_ops = [], []


@pytest.mark.parametrize("edit", [
    lambda src, op: GraphEdit.append_op(src, Bare(), True),
    lambda src, op: GraphEdit.append_op(Bare(), op, False),
    lambda src, op: GraphEdit.replace_ops([src], [], [Bare()], op),
    lambda src, op: GraphEdit.replace_ops([src], [], [], Bare()),
])
def test_anything_but_an_operator_is_refused_before_any_change(edit):
    src, c, op = Op("src"), Op("c"), Op("op")
    link(src, c)
    with pytest.raises(TypeError, match="an operator is expected"):
        edit(src, op)
    assert src.output_ops == [c] and c.input_ops == [src] and op.input_ops == [] and op.output_ops == []


def test_replace_rewrites_outside_edges_in_place():
    p, y, a, b, c, fused = Op("p"), Op("y"), Op("a"), Op("b"), Op("c"), Op("fused")
    link(p, a), link(p, y), link(p, b), link(a, b), link(a, c), link(b, c)
    p_outputs, c_inputs = p.output_ops, c.input_ops
    consumers = [c]
    GraphEdit.replace_ops((a, b), [p], consumers, fused)
    assert ids(p_outputs) == ["fused", "y", "fused"]
    assert ids(c_inputs) == ["fused", "fused"]
    assert fused.input_ops == [p] and fused.output_ops == [c]
    consumers.append(p)  # the fused operator keeps links of its own, not the given list
    assert fused.output_ops == [c]
    # members keep their own lists, including the edge between them
    assert ids(a.input_ops) == ["p"] and ids(a.output_ops) == ["b", "c"] and ids(b.input_ops) == ["p", "a"]


def test_replace_member_taking_a_producer_twice():
    p, a, fused = Op("p"), Op("a"), Op("fused")
    link(p, a), link(p, a)
    GraphEdit.replace_ops([a], [p], [], fused)
    assert ids(p.output_ops) == ["fused", "fused"]


def test_replace_ignores_edges_outside_the_given_lists():
    p, q, a, c, d, fused = Op("p"), Op("q"), Op("a"), Op("c"), Op("d"), Op("fused")
    link(p, a), link(q, a), link(a, c), link(a, d)
    GraphEdit.replace_ops([a], [p], [c], fused)
    assert q.output_ops == [a] and d.input_ops == [a]
    assert p.output_ops == [fused] and c.input_ops == [fused]


def test_replace_with_no_members_sets_only_the_fused_lists():
    p, c, fused = Op("p"), Op("c"), Op("fused")
    GraphEdit.replace_ops([], [p], [c], fused)
    assert fused.input_ops == [p] and fused.output_ops == [c] and p.output_ops == [] and c.input_ops == []


def test_failed_replacement_changes_nothing():
    p, a, b, c, fused = Op("p"), Op("a"), Op("b"), Op("c"), Op("fused")
    link(p, a), link(p, b), link(b, c)
    p.output_ops.remove(b)   # b lists p, but p does not list b
    with pytest.raises(ValueError, match="b is not in output_ops of p"):
        GraphEdit.replace_ops([a, b], [p], [c], fused)
    assert p.output_ops == [a] and c.input_ops == [b] and fused.input_ops == []
