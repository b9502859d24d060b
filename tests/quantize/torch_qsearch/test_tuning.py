import pytest

from .conftest import record


@pytest.mark.parametrize("lists, groups", [
    ([], []),
    ([[3, 3]], [{3}]),
    ([[5], [6]], [{5}, {6}]),
    ([[1, 2], [3, 4], [2, 3]], [{1, 2, 3, 4}]),
    ([[1], [2], [1, 2]], [{1, 2}]),
    ([[7], [1, 2], [3], [2, 7]], [{1, 2, 7}, {3}]),
    ([[1, 2], [], [2, 3]], [{1, 2, 3}, set()]),
    # members are any values that hash and compare, not only uids
    ([["conv", "relu"], ["pool"], ["relu", "add"]], [{"conv", "relu", "add"}, {"pool"}]),
    ([[("a", 1), 2.5], [None], [2.5, frozenset({3})]], [{("a", 1), 2.5, frozenset({3})}, {None}]),
    ([[2**70, "x"], ["x", -1]], [{2**70, "x", -1}]),
])
def test_merge_sublists(qs, lists, groups):
    given = [list(l) for l in lists]
    merged = qs.merge_sublists(given)
    assert [set(g) for g in merged] == groups and all(len(set(g)) == len(g) for g in merged)
    assert given == lists


def test_get_op_association_returns_the_group_itself(qs):
    groups = [[1, 2], [7, 8]]
    found = qs.get_op_association(7, groups)
    assert found is groups[1]
    assert qs.get_op_association(9, [[1]]) == [9]
    overlapping = [[1, 9], [9, 4]]
    assert qs.get_op_association(uid=9, uid_associations=overlapping) is overlapping[0]


@pytest.fixture
def graph(op):
    """x -> conv -> relu -> reshape, a Concat of conv and relu, an Add of x and conv."""
    x = op("Placeholder", "x")
    conv = op("Conv2d", "conv", [x])
    relu = op("Relu", "relu", [conv])
    reshape = op("Reshape", "reshape", [relu])
    return x, conv, relu, reshape


def q_of(records):
    return [r["Q"] for r in records]


def test_a_concat_takes_the_smallest_q_of_its_inputs_and_itself(qs, op):
    a, b = op("Conv2d", "a"), op("Conv2d", "b")
    cat = op("Concat", "cat", [a, b])
    records = [record(a.uid, 9), record(b.uid, 11), record(cat.uid, 12)]
    assert qs.tune_Q(records, [a, b, cat], []) is records and q_of(records) == [9, 9, 9]


def test_an_add_ties_its_operands_only_and_views_tie_with_their_input(qs, op, graph):
    x, conv, relu, reshape = graph
    add = op("Add", "add", [x, conv])
    records = [record(x.uid, 10), record(conv.uid, 12), record(relu.uid, 11), record(reshape.uid, 13),
               record(add.uid, 14)]
    qs.tune_Q(records, [x, conv, relu, reshape, add], [])
    assert q_of(records) == [10, 10, 10, 10, 14]


@pytest.mark.parametrize("activations, group_q, want", [
    (["Sigmoid"], 10, 12), (["Sigmoid"], 14, 14), (["Tanh"], 12, 13), (["Sigmoid", "Tanh"], 10, 13),
    (["Tanh", "Sigmoid"], 10, 13),
])
def test_activation_floors_raise_the_whole_input_group(qs, op, graph, activations, group_q, want):
    x, conv, relu, reshape = graph
    acts = [op(kind, kind.lower(), [relu]) for kind in activations]
    records = [record(o.uid, group_q) for o in (conv, relu, reshape)] + [record(x.uid, 3)] + [
        record(a.uid, 4) for a in acts]
    qs.tune_Q(records, [x, conv, relu, reshape] + acts, [])
    assert q_of(records) == [want] * 3 + [3] + [4] * len(acts)  # the activations' own records stay


def test_state_pairs_duplicates_and_missing_records(qs, op):
    h_in, h_out = op("Placeholder", "h"), op("Copy", "output_0", [op("Conv2d", "c")])
    records = [record(h_in.uid, 11), record(h_out.uid, 13), record(h_out.uid, 2), record(h_out.input_ops[0].uid, 12)]
    qs.tune_Q(records, [h_in, h_out], [(h_in, h_out)])
    assert q_of(records) == [11, 11, 2, 11]  # a later record of one id is neither read nor changed
    with pytest.raises(IndexError):
        qs.tune_Q([record(h_in.uid, 1)], [h_in, h_out], [(h_in, h_out)])
    lonely = op("Add", "add", [h_in])
    untouched = [record(h_in.uid, 5)]
    with pytest.raises(IndexError):
        qs.tune_Q(untouched, [lonely], [])
    assert q_of(untouched) == [5]
