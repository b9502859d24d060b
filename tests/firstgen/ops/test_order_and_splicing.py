"""The global operator order, uids, and splicing operators into the graph."""
import pytest


def names(ops_list):
    return [op.name for op in ops_list]


def test_uids_count_across_classes(ops):
    class Sub(ops.OpsBase):
        pass

    first = ops.OpsBase.UID
    a, b = ops.OpsBase("a", {}), Sub("b", {})
    assert (a.uid, b.uid, ops.OpsBase.UID) == (first, first + 1, first + 2)
    assert "UID" not in vars(Sub)


@pytest.mark.parametrize("relative, position, order", [
    (None, "AFTER", "ABX"),
    (None, "sideways", "ABX"),     # without a relative operator the position is not read
    ("A", "AFTER", "AXB"),
    ("A", "BEFORE", "XAB"),
    ("B", "AFTER", "ABX"),
])
def test_gen_op_id_places(ops, make, relative, position, order):
    placed = dict(zip("AB", make("A", "B")))
    x = ops.OpsBase("X", {})
    x.gen_op_id(placed.get(relative), position)
    assert "".join(names(ops.OpsBase.OPS_SEQUENCE)) == order
    for i, op in enumerate(ops.OpsBase.OPS_SEQUENCE):
        assert op.op_id == op._index == i


def test_gen_op_id_refusals_leave_the_order(ops, make):
    a, b = make("A", "B")
    x = ops.OpsBase("X", {})
    with pytest.raises(AssertionError, match=r"^\[BUG\] gen_op_id error, position must be AFTER or BEFORE$"):
        x.gen_op_id(a, "after")
    with pytest.raises(ValueError):
        x.gen_op_id(ops.OpsBase("unplaced", {}), "AFTER")
    with pytest.raises(ValueError):
        x.op_id
    assert names(ops.OpsBase.OPS_SEQUENCE) == ["A", "B"]


def test_placed_twice_reports_first_position(ops, make):
    a, b = make("A", "B")
    a.gen_op_id()
    assert a.op_id == 0 and b.op_id == 1


def test_insert_after_single_producer(ops, make):
    x, c1, c2, d, n = make("X", "C1", "C2", "D", "N")
    c1.input_ops[:] = [x, x]
    c2.input_ops[:] = [x]
    x.output_ops[:] = [c1, c2, d]
    n.insert([x], x.output_ops[:2])
    assert c1.input_ops == [n, x] and c2.input_ops == [n]
    assert sorted(names(x.output_ops)) == ["D", "N"]
    assert n.input_ops == [x] and n.output_ops == [c1, c2]


def test_insert_keeps_its_own_lists(ops, make, link):
    x, c = make("X", "C")
    link(x, c)
    n = make("N")
    n.insert([x], x.output_ops)  # x's live list, edited by the splice
    assert n.output_ops == [c] and x.output_ops == [n]


@pytest.mark.parametrize("case", ["no consumers", "consumer without the producer", "no producers", "two producers"])
def test_insert_cases(ops, make, link, case):
    x, a, b, c, n = make("X", "A", "B", "C", "N")
    if case == "no consumers":
        n.insert([x], [])
        assert x.output_ops == [n] and c.input_ops == []
    elif case == "consumer without the producer":
        link(a, c)
        n.insert([x], [c])
        assert c.input_ops == [a]
    elif case == "no producers":
        link(a, c)
        n.insert([], [c])
        assert c.input_ops == [a, n]
    else:
        link(a, c)
        link(b, c)
        n.insert([a, b], [c])
        assert c.input_ops == [n, n] and a.output_ops == [n] and b.output_ops == [n]


def test_insert_refuses_many_to_many_unchanged(ops, make, link):
    a, b, c1, c2, n = make("A", "B", "C1", "C2", "N")
    link(a, c1)
    with pytest.raises(AssertionError, match=r"^\[BUG\] insert op error!$"):
        n.insert([a, b], [c1, c2])
    assert n.input_ops == [] and a.output_ops == [c1]


@pytest.mark.parametrize("states, expected", [
    ([], "exe"),
    (["exe", "exe"], "exe"),
    (["exe", "unknown"], "wait_exe"),
    (["wait_exe", "no_exe"], "no_exe"),
])
def test_init_derives_exe_info(ops, make, states, expected):
    inputs = [make("I%d" % i) for i in range(len(states))]
    for op, state in zip(inputs, states):
        op.exe_info = state
    c = make("C")
    n = ops.OpsBase("N", {})
    n.init(inputs, [c], c, "BEFORE")
    assert n.exe_info == expected
    assert ops.OpsBase.OPS_SEQUENCE.index(n) == ops.OpsBase.OPS_SEQUENCE.index(c) - 1


def test_init_after_takes_aliases_and_runs_hooks_in_order(ops, make, link):
    calls = []

    class Aux(ops.OpsBase):
        def gen_op_id(self, relative_op=None, position="AFTER"):
            calls.append("gen_op_id")
            ops.OpsBase.gen_op_id(self, relative_op, position)

        def insert(self, input_ops, output_ops):
            calls.append("insert")
            ops.OpsBase.insert(self, input_ops, output_ops)

        def gen_shape(self):
            calls.append("gen_shape")
            return False

        def prepare_content(self):
            calls.append("prepare_content")

    x, c, r = make("X", "C", "R")
    link(x, c)
    r.reference_register(x)
    n = Aux("N", {})
    n.init([x], x.output_ops, x, "AFTER")
    assert calls == ["gen_op_id", "insert", "gen_shape", "prepare_content"]
    assert r.ref_op is n and n.ops_ref_self == [r] and x.ops_ref_self == []
    assert names(ops.OpsBase.OPS_SEQUENCE) == ["X", "N", "C", "R"]
    assert x.output_ops == [n] and c.input_ops == [n]


def test_init_after_needs_one_input(ops, make):
    a, b, c = make("A", "B", "C")
    n = ops.OpsBase("N", {})
    with pytest.raises(AssertionError, match=r"^\[BUG\] ref_op error$"):
        n.init([a, b], [c], a, "AFTER")
    assert n.exe_info == "unknown"


def test_the_order_is_one_live_list(ops, make):
    """OPS_SEQUENCE is the order itself: a view read before an edit shows it, and assigning
    a sequence makes it the order (a later change of the assigned list is not seen)."""
    a, b = make("A", "B")
    seen = ops.OpsBase.OPS_SEQUENCE
    x = ops.OpsBase("X", {})
    x.gen_op_id(a, "AFTER")
    assert names(seen) == ["A", "X", "B"] and seen == [a, x, b] and x in seen
    given = [b, a]
    ops.OpsBase.OPS_SEQUENCE = given
    given.append(x)
    assert names(seen) == ["B", "A"] and (b.op_id, a.op_id) == (0, 1)
    with pytest.raises(ValueError, match=r"^\[BUG\] X is not in OpsBase.OPS_SEQUENCE$"):
        x.op_id
    with pytest.raises(TypeError):
        ops.OpsBase.OPS_SEQUENCE = [a, "not an operator"]
    assert names(seen) == ["B", "A"]
