import pytest

from .conftest import op, record


@pytest.mark.parametrize("lists, groups", [
    ([[1, 2], [3, 4], [2, 3]], [{1, 2, 3, 4}]),
    ([[7, 8], [1, 2], [8, 9]], [{7, 8, 9}, {1, 2}]),
    ([[], [1], []], [set(), {1}, set()]),
    ([], []),
])
def test_merge_sublists(sc, lists, groups):
    assert [set(g) for g in sc.merge_sublists(lists)] == groups


def test_op_association(sc):
    groups = [[1, 2], [3, 4]]
    assert sc.get_op_association(4, groups) is groups[1]
    assert sc.get_op_association(9, groups) == [9]


def tune(sc, scales, ops, state_ops=()):
    scale_list = [record(uid, s) for uid, s in scales.items()]
    assert sc.tune_scale(scale_list, ops, list(state_ops)) is scale_list
    return {r["id"]: r["scale"] for r in scale_list}


def test_chain_of_pass_through_operators_takes_its_widest_scale(sc):
    x = op("x", 1, "Placeholder")
    reshape = op("r", 2, "Reshape", [x])
    relu = op("relu", 3, "Relu", [reshape])
    transpose = op("t", 4, "Transpose", [relu])
    got = tune(sc, {1: 0.25, 2: 0.5, 3: 2.0, 4: 1.0}, [x, reshape, relu, transpose])
    assert got == {1: 2.0, 2: 2.0, 3: 2.0, 4: 2.0}


def test_split_is_tied_to_its_data_not_its_views(sc):
    # tf.split's node has the axis as input 0 and the data as input 1; the rule ties input 0
    axis, data = op("axis", 1, "Const"), op("data", 2, "Placeholder")
    split = op("split", 3, "Split", [axis, data])
    view = op("split:1", 4, "SubSplit", [split])
    got = tune(sc, {1: 0.001, 2: 0.7, 3: 0.5, 4: 0.1}, [axis, data, split, view])
    assert got == {1: 0.5, 2: 0.7, 3: 0.5, 4: 0.1}


@pytest.mark.parametrize("make, scales, expected", [
    # a concatenation and its joined inputs, not its axis
    (lambda a, b, c: [a, b, c, op("cat", 4, "ConcatV2", [a, b, c])],
     {1: 1.0, 2: 3.0, 3: 0.1, 4: 2.0}, {1: 3.0, 2: 3.0, 3: 0.1, 4: 3.0}),
    (lambda a, b, c: [a, b, c, op("pad", 4, "Pad", [a, c])],
     {1: 4.0, 2: 1.0, 3: 9.0, 4: 2.0}, {1: 4.0, 2: 1.0, 3: 9.0, 4: 4.0}),
    # no association for arithmetic
    (lambda a, b, c: [a, b, c, op("add", 4, "AddV2", [a, b])],
     {1: 1.0, 2: 3.0, 3: 0.1, 4: 2.0}, {1: 1.0, 2: 3.0, 3: 0.1, 4: 2.0}),
    (lambda a, b, c: [a, b, c, op("sl", 4, "Slice", [b, c]), op("cp", 5, "Copy", [a])],
     {1: 1.0, 2: 3.0, 3: 0.1, 4: 2.0, 5: 0.5}, {1: 1.0, 2: 3.0, 3: 0.1, 4: 3.0, 5: 1.0}),
])
def test_type_rules(sc, make, scales, expected):
    a, b, c = op("a", 1, "Placeholder"), op("b", 2, "Placeholder"), op("c", 3, "Const")
    assert tune(sc, scales, make(a, b, c)) == expected


def test_state_pairs_join_the_output_copy_and_its_input(sc):
    s, p = op("s", 1, "Placeholder"), op("p", 2, "Mul")
    o = op("o", 3, "Copy", [p])
    got = tune(sc, {1: 0.1, 2: 0.2, 3: 0.3}, [s, p, o], [(s, o)])
    assert got == {1: 0.3, 2: 0.3, 3: 0.3}


def test_first_record_of_an_id_takes_part(sc):
    x = op("x", 1)
    relu = op("relu", 2, "Relu", [x])
    scale_list = [record(1, 1.0), record(2, 4.0), record(1, 0.5, name="again")]
    sc.tune_scale(scale_list, [x, relu], [])
    assert [r["scale"] for r in scale_list] == [4.0, 4.0, 0.5]


def test_faults(sc):
    x = op("x", 1)
    relu = op("relu", 2, "Relu", [x])
    with pytest.raises(IndexError, match=r"\[ERROR\] no scale record has id 1"):
        sc.tune_scale([record(2, 1.0)], [x, relu], [])
    with pytest.raises(IndexError, match=r"\[ERROR\] Relu operator lonely has no input"):
        sc.tune_scale([record(2, 1.0)], [op("lonely", 2, "Relu")], [])
    empty = []
    assert sc.tune_scale(empty, [], []) is empty
