"""The compile graph both trackers of a compile are views of: chains and maps kept once,
seen alike through every view, and collected with the operators that hold the views."""
import gc
import weakref

import pytest

from npu_compiler.v120.reference_tracker import CompileGraph, Operator, ReferenceTracker
from npu_compiler.v150.dependency_tracker import DependencyTracker


def test_trackers_built_over_one_graph_are_views_of_it():
    graph = CompileGraph()
    refs, deps = ReferenceTracker(graph), DependencyTracker(graph)
    assert refs.compile_graph is graph and deps.compile_graph is graph
    a, b, c = Operator("a"), Operator("b"), Operator("c")
    refs.add_op(b, a)
    deps.add_op(b, a)
    deps.add_op(c, b)
    # another view of the same graph sees the same chains and the same lists
    other_refs, other_deps = ReferenceTracker(graph), DependencyTracker(graph)
    assert other_refs.get_target_op(b) is a and list(other_refs.ref_ops) == [b]
    readers = other_deps.get_inv_dep_ops(a)
    deps.merge_op(a, b)
    assert [op.name for op in readers] == ["c"]  # the list the other view handed out, edited by the merge
    assert [op.name for op in other_deps.get_dep_ops(c)] == ["a"]


def test_a_tracker_built_alone_has_a_graph_of_its_own():
    a, b = Operator("a"), Operator("b")
    first, second = DependencyTracker(), DependencyTracker()
    assert isinstance(first.compile_graph, CompileGraph) and first.compile_graph is not second.compile_graph
    first.add_op(b, a)
    assert second.get_dep_ops(b) == [] and [op.name for op in first.get_dep_ops(b)] == ["a"]
    refs = ReferenceTracker()
    refs.add_op(b, a)
    assert ReferenceTracker().get_target_op(b) is None and refs.get_target_op(b) is a


@pytest.mark.parametrize("tracker", [ReferenceTracker, DependencyTracker])
def test_anything_but_a_compile_graph_is_refused(tracker):
    with pytest.raises(TypeError, match="a CompileGraph is expected, not 'dict'"):
        tracker({})


@pytest.mark.parametrize("holder", ["references", "dependencies", "graph"])
def test_operators_holding_views_of_one_graph_are_collected(holder):
    graph = CompileGraph()
    refs, deps = ReferenceTracker(graph), DependencyTracker(graph)
    a, b = Operator("a"), Operator("b")
    a.held = b.held = {"references": refs, "dependencies": deps, "graph": graph}[holder]
    refs.add_op(b, a)
    deps.add_op(b, a)
    deps.add_op(a, b)
    gone = weakref.ref(a), weakref.ref(b), weakref.ref(graph)
    del a, b, refs, deps, graph
    gc.collect()
    assert [ref() for ref in gone] == [None, None, None]
