import pytest

from .conftest import op, record


@pytest.mark.parametrize("lists, groups", [
    ([[1, 2], [3, 4], [2, 3]], [{1, 2, 3, 4}]),
    ([[7, 8], [1, 2], [8, 9]], [{7, 8, 9}, {1, 2}]),
    ([[5], [6]], [{5}, {6}]),
    ([[1, 1, 2]], [{1, 2}]),
    ([], []),
    ([[], [1], []], [set(), {1}, set()]),
    ([[1, 2], [3], [4, 5], [5, 3], [2, 4]], [{1, 2, 3, 4, 5}]),  # a chain joined in several passes
])
def test_merge_sublists(qs, lists, groups):
    before = [list(l) for l in lists]
    merged = qs.merge_sublists(lists)
    assert [set(g) for g in merged] == groups
    assert all(len(g) == len(set(g)) for g in merged)
    assert lists == before


def test_op_association(qs):
    groups = [[1, 2], [3, 4]]
    assert qs.get_op_association(4, groups) is groups[1]
    alone = qs.get_op_association(9, [[1, 2]])
    assert alone == [9]
    assert qs.get_op_association(1, []) == [1]
    overlapping = [[2, 5], [2, 6]]
    assert qs.get_op_association(2, overlapping) is overlapping[0]


def tune(qs, qs_by_uid, ops, state_ops=()):
    q_list = [record(uid, q) for uid, q in qs_by_uid.items()]
    assert qs.tune_Q(q_list, ops, list(state_ops)) is q_list
    return {r["id"]: r["Q"] for r in q_list}


def test_add_shares_its_inputs_not_its_output(qs):
    a, b = op("a", 1), op("b", 2)
    assert tune(qs, {1: 10, 2: 12, 3: 14}, [a, b, op("add", 3, "Add", [a, b])]) == {1: 10, 2: 10, 3: 14}


def test_pass_through_chain(qs):
    x = op("x", 1, "Placeholder")
    r = op("reshape", 2, "Reshape", [x])
    u = op("relu", 3, "Relu", [r])
    t = op("transpose", 4, "Transpose", [u])
    assert tune(qs, {1: 13, 2: 11, 3: 9, 4: 12}, [x, r, u, t]) == {1: 9, 2: 9, 3: 9, 4: 9}


@pytest.mark.parametrize("concat", ["ConcatV2", "Concat"])
def test_concat_leaves_its_axis_out(qs, concat):
    a, b, axis = op("a", 1), op("b", 2), op("axis", 3, "Const")
    got = tune(qs, {1: 9, 2: 11, 3: 4, 4: 13}, [a, b, axis, op("cat", 4, concat, [a, b, axis])])
    assert got == {1: 9, 2: 9, 3: 4, 4: 9}


def test_split_and_its_ports(qs):
    c, v = op("axis", 1, "Const"), op("v", 2)
    s = op("split", 3, "Split", [c, v])
    parts = [op("split:%d" % k, 4 + k, "SubSplit", [s]) for k in range(2)]
    assert tune(qs, {1: 3, 2: 12, 3: 10, 4: 14, 5: 11}, [c, v, s] + parts) == {1: 3, 2: 10, 3: 10, 4: 10, 5: 10}


def test_state_pair(qs):
    s, p = op("state", 1, "Placeholder"), op("p", 2)
    o = op("out", 3, "Copy", [p])
    assert tune(qs, {1: 12, 2: 11, 3: 10}, [s, p, o], [(s, o)]) == {1: 10, 2: 10, 3: 10}


@pytest.mark.parametrize("shared, result", [(10, 12), (12, 12), (14, 14)])
def test_sigmoid_raises_the_whole_group(qs, shared, result):
    a, b = op("a", 1), op("b", 2)
    add = op("add", 3, "Add", [a, b])
    r = op("relu", 4, "Relu", [a])
    sig = op("sig", 5, "Sigmoid", [r])
    got = tune(qs, {1: shared, 2: 15, 3: 5, 4: 15, 5: 15}, [a, b, add, r, sig])
    assert got == {1: result, 2: result, 3: 5, 4: result, 5: 15}


@pytest.mark.parametrize("feeds, q, result", [(("Tanh",), 12, 13), (("Sigmoid", "Tanh"), 11, 13),
                                              (("Sigmoid",), 9, 12), (("Tanh",), 14, 14)])
def test_activation_bounds_alone(qs, feeds, q, result):
    x = op("x", 1)
    acts = [op("act%d" % k, 2 + k, t, [x]) for k, t in enumerate(feeds)]
    assert tune(qs, {1: q, **{a.uid: 15 for a in acts}}, [x] + acts)[1] == result


def test_unlisted_types_form_no_association(qs):
    a, b = op("a", 1), op("b", 2)
    ops = [a, b] + [op(t, 3 + k, t, [a, b]) for k, t in enumerate(["Relu6", "Mul", "Slice", "Pad"])]
    assert tune(qs, {1: 5, 2: 9, 3: 1, 4: 1, 5: 1, 6: 1}, ops) == {1: 5, 2: 9, 3: 1, 4: 1, 5: 1, 6: 1}


def test_first_record_of_an_id_takes_part(qs):
    a, b = op("a", 1), op("b", 2)
    q_list = [record(1, 12), record(2, 10), record(1, 8)]
    qs.tune_Q(q_list, [a, b, op("add", 3, "Add", [a, b])], [])
    assert [r["Q"] for r in q_list] == [10, 10, 8]


def test_failures(qs):
    a = op("a", 1)
    q_list = [record(1, 12)]
    assert qs.tune_Q(q_list, [], []) is q_list and q_list == [record(1, 12)]
    with pytest.raises(IndexError):  # the input has no record
        qs.tune_Q([record(2, 9)], [a, op("relu", 2, "Relu", [a])], [])
    with pytest.raises(IndexError):  # an addition needs two inputs
        qs.tune_Q(q_list, [a, op("add", 2, "Add", [a])], [])
