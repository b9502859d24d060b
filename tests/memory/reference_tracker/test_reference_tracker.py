import gc
import weakref

import pytest

from npu_compiler.v120.reference_tracker import Operator, RefMode, ReferenceTracker


class Op(Operator):
    def __init__(self, name, mode=RefMode.NoRef):
        super().__init__(name)
        self.ref_mode = mode

    def __eq__(self, other):  # the tracker must compare by identity
        return True

    __hash__ = object.__hash__


def name(op):
    return None if op is None else op.name


def test_ref_mode_members():
    assert [(m.name, m.value) for m in RefMode] == [("NoRef", 0), ("ShapeValueRef", 1), ("ValueRef", 2), ("OptiValueRef", 3)]
    assert RefMode.ValueRef != 2 and RefMode.ValueRef == RefMode.ValueRef
    assert RefMode.__module__ == "npu_compiler.v120.reference_tracker"
    assert "ShapeValueRef" in RefMode.__doc__ and "address" in RefMode.__doc__


@pytest.fixture
def worked():
    """C computes; T is a view of C; R reshapes T; I is an identity of R."""
    c, t, r, i = Op("C"), Op("T", RefMode.OptiValueRef), Op("R", RefMode.ValueRef), Op("I", RefMode.ShapeValueRef)
    tracker = ReferenceTracker()
    tracker.add_op(t, c)
    tracker.add_op(r, t)
    tracker.add_op(i, r)
    return tracker, {op.name: op for op in (c, t, r, i)}


@pytest.mark.parametrize("query, target, prev, shape, attribute", [
    ("T", "C", "C", "C", "C"),
    ("R", "C", "T", "T", "T"),
    ("I", "C", "R", "R", "T"),
    ("C", None, None, None, None),
])
def test_worked_queries(worked, query, target, prev, shape, attribute):
    tracker, o = worked
    op = o[query]
    assert name(tracker.get_target_op(op)) == target
    assert name(tracker.get_prev_target_op(op)) == prev
    assert name(tracker.get_target_shape_op(op)) == shape
    for get in (tracker.get_target_value_op, tracker.get_target_size_op, tracker.get_target_addr_op,
                tracker._get_target_attribute_op):
        assert name(get(op)) == attribute


def test_chains_and_counts(worked):
    tracker, o = worked
    assert [[name(k)] + [name(e) for e in v] for k, v in tracker.ref_ops.items()] == [
        ["T", "C"], ["R", "T", "C"], ["I", "R", "T", "C"]]
    assert [name(x) for x in tracker.get_ref_ops(o["C"])] == ["T", "R", "I"]
    assert [name(x) for x in tracker.get_ref_ops(o["T"])] == ["R", "I"]
    assert tracker.get_ref_ops(o["I"]) == []
    assert [tracker.get_value_mode_ref_num(o[n]) for n in "CTR"] == [2, 1, 0]


def test_replace_registered_operator(worked):
    tracker, o = worked
    f = Op("F")
    tracker.replace_op(f, o["T"])
    assert [[name(k)] + [name(e) for e in v] for k, v in tracker.ref_ops.items()] == [
        ["R", "F", "C"], ["I", "R", "F", "C"], ["F", "C"]]


def test_replace_unregistered_operator(worked):
    tracker, o = worked
    tracker.replace_op(Op("F"), o["C"])
    assert [[name(k)] + [name(e) for e in v] for k, v in tracker.ref_ops.items()] == [
        ["T", "F"], ["R", "T", "F"], ["I", "R", "T", "F"]]


def test_replace_into_registered_dst_keeps_its_place_and_takes_src_chain():
    a, b, x, y, z = (Op(n) for n in "abxyz")
    tracker = ReferenceTracker()
    tracker.add_op(a, x)
    tracker.add_op(b, y)
    chain_b = tracker.ref_ops[b]
    tracker.replace_op(a, b)
    assert list(tracker.ref_ops) == [a] and tracker.ref_ops[a] is chain_b


def test_replace_only_first_occurrence_and_unknown_changes_nothing():
    a, x, f = Op("a"), Op("x"), Op("f")
    tracker = ReferenceTracker()
    tracker.ref_ops[a] = [x, x]
    tracker.replace_op(f, x)
    assert tracker.ref_ops[a][0] is f and tracker.ref_ops[a][1] is x
    tracker.replace_op(f, Op("nowhere"))
    assert [name(e) for e in tracker.ref_ops[a]] == ["f", "x"]


def test_add_op_copies_chains_and_replaces():
    op, x, y, z = Op("op"), Op("x"), Op("y"), Op("z")
    tracker = ReferenceTracker()
    tracker.add_op(x, y)
    tracker.add_op(y, z)  # registered after x: x's chain stays
    tracker.add_op(op, x)
    assert [name(e) for e in tracker.ref_ops[op]] == ["x", "y"]
    tracker.add_op(op, z)
    assert [name(e) for e in tracker.ref_ops[op]] == ["z"]


def test_walks_read_modes_at_query_time():
    op, a, b = Op("op"), Op("A", RefMode.ValueRef), Op("B", RefMode.OptiValueRef)
    tracker = ReferenceTracker()
    tracker.add_op(a, b)
    tracker.add_op(op, a)
    assert name(tracker.get_target_shape_op(op)) == "A" and name(tracker.get_target_value_op(op)) == "B"
    a.ref_mode = RefMode.OptiValueRef
    assert name(tracker.get_target_value_op(op)) == "A"
    a.ref_mode = b.ref_mode = RefMode.ShapeValueRef
    assert name(tracker.get_target_shape_op(op)) == "A" and name(tracker.get_target_value_op(op)) == "A"


def test_value_mode_count_counts_each_registered_operator_once():
    target, r = Op("t"), Op("r", RefMode.ValueRef)
    tracker = ReferenceTracker()
    tracker.ref_ops[r] = [target, target]
    assert tracker.get_value_mode_ref_num(target) == 1


def test_operators_holding_their_tracker_are_collected():
    tracker = ReferenceTracker()
    a, b = Op("a"), Op("b")
    a.tracker = b.tracker = tracker
    tracker.add_op(a, b)
    ref = weakref.ref(a)
    del a, b, tracker
    gc.collect()
    assert ref() is None


def test_walks_read_the_mode_of_model_operators():
    import npu_compiler.v150.graphdef_layers as gl
    tracker = ReferenceTracker()
    c, t, r, i = (gl.OpsBase(n, {}, tracker) for n in "CTRI")
    t.ref_mode, r.ref_mode, i.ref_mode = RefMode.OptiValueRef, RefMode.ValueRef, RefMode.ShapeValueRef
    tracker.add_op(t, c)
    tracker.add_op(r, t)
    tracker.add_op(i, r)
    assert tracker.get_target_shape_op(i) is r and tracker.get_target_value_op(i) is t
    assert tracker.get_value_mode_ref_num(c) == 2
    t.ref_mode = RefMode.ShapeValueRef
    assert tracker.get_target_value_op(i) is r and tracker.get_value_mode_ref_num(c) == 1


def test_ref_ops_is_a_live_mapping_of_the_tracker_chains(worked):
    tracker, o = worked
    chains = tracker.ref_ops
    assert len(chains) == 3 and chains and not ReferenceTracker().ref_ops
    assert [name(k) for k in chains] == [name(k) for k in chains.keys()] == ["T", "R", "I"]
    assert o["T"] in chains and o["C"] not in chains and "T" not in chains and None not in chains
    assert [[name(e) for e in v] for v in chains.values()] == [["C"], ["T", "C"], ["R", "T", "C"]]
    assert all(k is o[n] for (k, _), n in zip(chains.items(), "TRI"))
    assert chains.get(o["C"]) is None and chains.get(o["C"], "none") == "none"
    assert chains.get(o["R"]) == [o["T"], o["C"]]
    for missing in (o["C"], "T"):
        with pytest.raises(KeyError):
            chains[missing]
    tracker.add_op(Op("late"), o["I"])  # a registration after the view was taken shows in it
    assert len(chains) == 4 and [name(e) for e in list(chains.values())[-1]] == ["I", "R", "T", "C"]
    assert repr(chains).startswith("{<") and repr(chains).count(":") == 4


def test_chain_views_follow_their_chain_and_keep_the_alias_target_in_step():
    import npu_compiler.v150.graphdef_layers as gl
    tracker = ReferenceTracker()
    root, other, alias = (gl.OpsBase(n, {}, tracker) for n in ("root", "other", "alias"))
    root._shape, other._shape = [2], [2]
    root.value, other.value = [1.0, 2.0], [3.0, 4.0]
    alias.ref_mode = RefMode.ValueRef
    tracker.add_op(alias, root)
    chain = tracker.ref_ops[alias]
    assert tracker.ref_ops[alias] is chain  # one host object while it is held
    assert alias.value is root._value
    chain[0] = other  # an edit through the view moves the target the fields forward to
    assert alias.value is other._value and tracker.get_target_op(alias) is other
    chain.insert(0, root)
    assert [name(e) for e in tracker.ref_ops[alias]] == ["root", "other"] and alias.value is root._value
    tracker.ref_ops[alias] = (other,)  # a chain set as a whole; the held one is left behind
    assert alias.value is other._value and chain == [root, other]
    chain.remove(other)
    assert tracker.get_target_op(alias) is other
    chain = tracker.ref_ops[alias]
    assert chain == [other]
    with pytest.raises(TypeError):
        chain.append("root")
    with pytest.raises(TypeError):
        tracker.ref_ops[alias] = [other, 1]
    assert chain == [other]  # a refused edit changes nothing
    chain.clear()
    assert tracker.get_target_op(alias) is None
    with pytest.raises(AttributeError, match="names no target"):
        alias.value


def test_a_replaced_chain_moves_with_its_holders_and_an_old_one_is_left_behind():
    a, b, x, y = Op("a"), Op("b"), Op("x"), Op("y")
    tracker = ReferenceTracker()
    tracker.add_op(b, y)
    held = tracker.ref_ops[b]
    tracker.replace_op(a, b)
    held.append(x)  # the very chain now stored under a
    assert [name(e) for e in tracker.ref_ops[a]] == ["y", "x"] and b not in tracker.ref_ops
    tracker.add_op(a, x)  # a fresh chain: the held one belongs to nobody now
    held.append(y)
    assert [name(e) for e in tracker.ref_ops[a]] == ["x"] and [name(e) for e in held] == ["y", "x", "y"]


@pytest.mark.parametrize("call", [
    lambda t, op: t.add_op(op, object()),
    lambda t, op: t.add_op("op", op),
    lambda t, op: t.get_target_op(None),
    lambda t, op: t.replace_op(op, 1),
    lambda t, op: t.get_value_mode_ref_num("x"),
])
def test_anything_but_an_operator_is_refused(call):
    tracker = ReferenceTracker()
    with pytest.raises(TypeError, match="an operator is expected"):
        call(tracker, Op("op"))
    assert len(tracker.ref_ops) == 0


def test_a_chain_that_would_loop_is_refused():
    a, b = Op("a", RefMode.ValueRef), Op("b", RefMode.ValueRef)
    tracker = ReferenceTracker()
    tracker.add_op(a, b)
    with pytest.raises(AssertionError, match=r"\[BUG\] .*a cycle"):
        tracker.add_op(b, a)
    with pytest.raises(AssertionError, match="cannot alias itself"):
        tracker.add_op(a, a)
    assert list(tracker.ref_ops) == [a] and tracker.get_target_op(a) is b
