import pytest

from npu_compiler.v120.reference_tracker import Operator
from npu_compiler.v150.dependency_tracker import DependencyTracker


class Op(Operator):
    """A plain IR operator that equals everything: the tracker must compare by identity."""

    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


def ops(names):
    return {n: Op(n) for n in names.split()}


def names(lst):
    return [op.name for op in lst]


@pytest.fixture
def worked():
    """X, T, A, D, C: T reads X, A aliases T, D reads T, C reads A."""
    o = ops("X T A D C")
    tracker = DependencyTracker()
    for op, dep in (("T", "X"), ("A", "T"), ("D", "T"), ("C", "A")):
        tracker.add_op(o[op], o[dep])
    return tracker, o


def test_maps_before_merge(worked):
    tracker, o = worked
    assert [names([k]) + names(v) for k, v in tracker._dependency_map.items()] == [["T", "X"], ["A", "T"], ["D", "T"], ["C", "A"]]
    assert names(tracker.get_inv_dep_ops(o["T"])) == ["A", "D"]


def test_worked_merge_and_text(worked):
    tracker, o = worked
    tracker.merge_op(o["T"], o["A"])
    assert str(tracker) == "dependency map:\nT: [X ]\nD: [T ]\nC: [T ]\n\ninv dependency map:\nX: [T ]\nT: [D C ]\n"
    assert len(tracker.get_inv_dep_ops(o["T"])) == 2
    assert tracker.get_dep_ops(o["A"]) == [] and tracker.get_inv_dep_ops(o["A"]) == []


def test_empty_tracker_text():
    assert str(DependencyTracker()) == "dependency map:\n\ninv dependency map:\n"


def test_getters_hand_out_live_lists_and_new_empty_ones():
    o = ops("a b c")
    tracker = DependencyTracker()
    tracker.add_op(o["a"], o["b"])
    live = tracker.get_dep_ops(o["a"])
    live.append(o["c"])  # a change through one view is the tracker's
    assert names(tracker.get_dep_ops(o["a"])) == ["b", "c"] and names(tracker._dependency_map[o["a"]]) == ["b", "c"]
    missing = tracker.get_dep_ops(o["b"])
    missing.append(o["a"])
    assert tracker.get_dep_ops(o["b"]) == [] and tracker.get_dep_ops(o["b"]) is not missing


def test_repeated_read_counts_twice():
    o = ops("op x")
    tracker = DependencyTracker()
    tracker.add_op(o["op"], o["x"])
    tracker.add_op(o["op"], o["x"])
    assert names(tracker.get_dep_ops(o["op"])) == ["x", "x"] and names(tracker.get_inv_dep_ops(o["x"])) == ["op", "op"]


def test_merge_into_target_without_dependencies():
    o = ops("P A C")
    tracker = DependencyTracker()
    tracker.add_op(o["A"], o["P"])
    tracker.add_op(o["C"], o["A"])
    tracker.merge_op(o["P"], o["A"])
    assert str(tracker) == "dependency map:\nC: [P ]\nP: []\n\ninv dependency map:\nP: [C ]\n"


def test_reader_of_target_and_alias_counts_twice():
    o = ops("T A C")
    tracker = DependencyTracker()
    tracker.add_op(o["A"], o["T"])
    tracker.add_op(o["C"], o["T"])
    tracker.add_op(o["C"], o["A"])
    tracker.merge_op(o["T"], o["A"])
    assert names(tracker.get_dep_ops(o["C"])) == ["T", "T"] and names(tracker.get_inv_dep_ops(o["T"])) == ["C", "C"]


def test_chain_of_aliases_in_list_order():
    o = ops("X T B A C")
    tracker = DependencyTracker()
    for op, dep in (("T", "X"), ("B", "T"), ("A", "B"), ("C", "A")):
        tracker.add_op(o[op], o[dep])
    tracker.merge_op(o["T"], o["B"])
    assert names(tracker.get_dep_ops(o["A"])) == ["T"]
    tracker.merge_op(o["T"], o["A"])
    assert str(tracker) == "dependency map:\nT: [X ]\nC: [T ]\n\ninv dependency map:\nX: [T ]\nT: [C ]\n"


@pytest.mark.parametrize("edges, dst, src, message", [
    ([], "T", "A", r"^\[BUG\] merge_op: A reads nothing, so it can't be merged into T$"),
    ([("A", "X"), ("C", "A")], "T", "A", r"^\[BUG\] merge_op: A does not read T, so it can't be merged into it$"),
    ([("A", "T")], "T", "A", r"^\[BUG\] merge_op: A has no reader, so it can't be merged into T$"),
])
def test_merge_refuses_what_it_cannot_merge(edges, dst, src, message):
    o = ops("X T A C")
    tracker = DependencyTracker()
    for op, dep in edges:
        tracker.add_op(o[op], o[dep])
    before = str(tracker)
    with pytest.raises(AssertionError, match=message):
        tracker.merge_op(o[dst], o[src])
    assert str(tracker) == before


def test_merge_out_of_order_is_refused():
    o = ops("X T B A C")
    tracker = DependencyTracker()
    for op, dep in (("T", "X"), ("B", "T"), ("A", "B"), ("C", "A")):
        tracker.add_op(o[op], o[dep])
    with pytest.raises(AssertionError, match=r"^\[BUG\] merge_op: A does not read T"):
        tracker.merge_op(o["T"], o["A"])


def test_docstring_and_collectable():
    import gc
    import weakref
    assert "dep_cnt" in DependencyTracker.__doc__
    tracker = DependencyTracker()
    op = Operator("loop")
    op.tracker = tracker
    tracker.add_op(op, op)
    ref = weakref.ref(op)
    del op, tracker
    gc.collect()
    assert ref() is None


def test_the_live_list_behaves_as_the_list_callers_keep():
    o = ops("k a b c d")
    tracker = DependencyTracker()
    for dep in "abc":
        tracker.add_op(o["k"], o[dep])
    deps = tracker.get_dep_ops(o["k"])
    assert len(deps) == 3 and deps == [o["a"], o["b"], o["c"]] and deps != [o["a"], o["b"]]
    assert deps[0] is o["a"] and deps[-1] is o["c"] and deps[1:] == [o["b"], o["c"]]
    assert [op for op in deps] == [o["a"], o["b"], o["c"]] and all(x is y for x, y in zip(deps, [o["a"], o["b"]]))
    assert o["b"] in deps and o["d"] not in deps and deps.index(o["c"]) == 2
    deps.insert(1, o["d"])
    deps[0] = o["c"]
    deps.remove(o["c"])  # the first one
    assert names(deps) == ["d", "b", "c"]
    deps.extend([o["a"], o["a"]])
    assert names(tracker.get_dep_ops(o["k"])) == ["d", "b", "c", "a", "a"]
    with pytest.raises(ValueError):
        deps.remove(o["k"])
    with pytest.raises(IndexError):
        deps[5]
    with pytest.raises(TypeError):
        deps.append("not an operator")
    assert names(deps) == ["d", "b", "c", "a", "a"]  # a refused item changes nothing
    assert repr(deps).startswith("[<") and deps == tracker.get_dep_ops(o["k"])


def test_readers_dropped_through_the_view_reach_the_driver_passes():
    """The maps the driver reads are the ones a host edits through the views."""
    o = ops("x a b")
    tracker = DependencyTracker()
    tracker.add_op(o["a"], o["x"])
    tracker.add_op(o["b"], o["x"])
    tracker.get_inv_dep_ops(o["x"]).remove(o["a"])
    assert str(tracker) == "dependency map:\na: [x ]\nb: [x ]\n\ninv dependency map:\nx: [b ]\n"


def test_only_operators_enter_the_maps():
    tracker = DependencyTracker()
    with pytest.raises(TypeError, match="an operator is expected"):
        tracker.add_op(Op("a"), object())
    assert str(tracker) == "dependency map:\n\ninv dependency map:\n"


def test_text_names_model_operators():
    import npu_compiler.v150.graphdef_layers as gl
    tracker = DependencyTracker()
    a, b = gl.OpsBase("a", {}, None), gl.OpsBase("b", {}, None)
    tracker.add_op(a, b)
    assert str(tracker) == "dependency map:\na: [b ]\n\ninv dependency map:\nb: [a ]\n"
    with pytest.raises(AssertionError, match=r"^\[BUG\] merge_op: b reads nothing, so it can't be merged into a$"):
        tracker.merge_op(a, b)


def _tensorflow_operator(name):
    import npu_compiler.v150.graphdef_layers as gl
    return gl.OpsBase(name, {}, None)


def _torch_operator(name):
    import npu_compiler.v150.torch_layers as tl
    from npu_compiler.v120.reference_tracker import ReferenceTracker
    return tl.Relu(name, [], {}, ReferenceTracker())


def _first_generation_operator(name):
    import npu_compiler.d100.ops as d100
    return d100.OpsExp(name, {})


@pytest.mark.parametrize("make", [_tensorflow_operator, _torch_operator, _first_generation_operator])
def test_every_front_end_operator_enters_the_maps_and_is_collected(make):
    """The maps hold the operators of each front end as themselves, keep them alive while they
    hold them, and let the cycle collector free a tracker and operators that refer to each other."""
    import gc
    import weakref
    tracker = DependencyTracker()
    reader, producer = make("reader"), make("producer")
    tracker.add_op(reader, producer)
    assert tracker.get_dep_ops(reader)[0] is producer and tracker.get_inv_dep_ops(producer)[0] is reader
    reader.tracker = tracker
    ref = weakref.ref(producer)
    del producer
    gc.collect()
    assert ref() is not None and tracker.get_dep_ops(reader)[0] is ref()
    refs = [weakref.ref(reader), weakref.ref(tracker)]
    del reader, tracker
    gc.collect()
    assert [r() for r in refs + [ref]] == [None, None, None]
