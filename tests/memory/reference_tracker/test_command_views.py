"""An operator's commands are the IR's: `cmd` (32-bit words) and `cmd_type` (their kinds)
are live views over them, with the host list's operations, on every front end's class."""
import gc

import numpy as np
import pytest

from npu_compiler.v120.reference_tracker import Operator, ReferenceTracker


def plain(name):
    return Operator(name)


def tensorflow_op(name):
    from npu_compiler.v150 import graphdef_layers
    return graphdef_layers.OpsBase(name, {}, ReferenceTracker())


def torch_op(name):
    from npu_compiler.v150 import torch_layers
    return torch_layers.Operation("Relu", name, [], {}, ReferenceTracker())


def first_generation_op(name):
    from npu_compiler.d100 import ops
    return ops.OpsBase(name, {})


MAKERS = [plain, tensorflow_op, torch_op, first_generation_op]


@pytest.fixture(params=MAKERS, ids=["ir", "tensorflow", "torch", "first_generation"])
def op(request):
    return request.param("op")


WORD_EDITS = [
    lambda l: l.append(7),
    lambda l: l.insert(1, 0xFFFFFFFF),
    lambda l: l.insert(-100, 9),
    lambda l: l.insert(100, 9),
    lambda l: l.extend((5, 6)),
    lambda l: l.extend(np.array([8, 9], dtype=np.uint32)),
    lambda l: l.remove(3),
    lambda l: l.__setitem__(0, 11),
    lambda l: l.__setitem__(-1, 12),
    lambda l: l.__setitem__(slice(1, 3), [13]),
    lambda l: l.__setitem__(slice(None), []),
    lambda l: l.__setitem__(slice(4, 4), [1, 1]),
    lambda l: l.__setitem__(slice(None, None, 2), [0, 0]),
    lambda l: l.__delitem__(slice(0, 2)),
    lambda l: l.__delitem__(slice(None, None, -2)),
    lambda l: l.__delitem__(1),
    lambda l: l.pop(),
    lambda l: l.pop(0),
    lambda l: l.clear(),
    lambda l: l.__iadd__([4]),
]


@pytest.mark.parametrize("edit", WORD_EDITS)
def test_word_edits_match_the_host_list(op, edit):
    op.cmd = [1, 2, 3, 1]
    reference = [1, 2, 3, 1]
    view = op.cmd
    got, want = edit(view), edit(reference)
    assert list(op.cmd) == list(view) == reference
    assert got == want or (got is view and want is reference)


@pytest.mark.parametrize("edit", [
    lambda l: l.append("time"),
    lambda l: l.insert(0, "time"),
    lambda l: l.extend(["fc", "op"]),
    lambda l: l.remove("op"),
    lambda l: l.__setitem__(slice(0, 1), ["a", "b"]),
    lambda l: l.pop(),
])
def test_kind_edits_match_the_host_list(op, edit):
    op.cmd_type = ["op", "conv2d"]
    reference = ["op", "conv2d"]
    edit(op.cmd_type)
    edit(reference)
    assert op.cmd_type == reference and list(op.cmd_type) == reference


def test_reads_match_the_host_list(op):
    op.cmd = (5, 6, 5, 0x70000000)
    view, host = op.cmd, [5, 6, 5, 0x70000000]
    assert list(view) == host and list(reversed(view)) == host[::-1] and len(view) == 4 and view
    assert view[0] == 5 and view[-1] == 0x70000000 and view[1:] == [6, 5, 0x70000000] and view[::2] == [5, 5]
    assert (5 in view, 7 in view, "5" in view) == (True, False, False)
    assert (view.index(6), view.count(5), view.count(7)) == (1, 2, 0)
    assert view == host and host == view and view == tuple(host) and view != host[:3] and view == op.cmd
    assert (view < host + [0], view >= host) == (True, True)
    assert view + [1] == host + [1] and [1] + view == [1] + host and view * 2 == 2 * view == host * 2
    assert view.copy() == host and type(view.copy()) is list and repr(view) == repr(host)
    assert np.array_equal(np.asarray(view), np.array(host, dtype=np.uint32)) and np.asarray(view).dtype == np.uint32
    a, b, c, d = view
    assert (a, b, c, d) == tuple(host)


@pytest.mark.parametrize("words", [
    [0, 1, 0xFFFFFFFF],
    (4, 5),
    np.array([3, 2, 1], dtype=np.int32),
    np.array([0xFFFFFFFF, 0], dtype=np.uint32),
    np.array([[1, 2], [3, 4]], dtype=np.int64),
    range(3),
    [],
])
def test_assignment_takes_any_sequence_of_words(op, words):
    view = op.cmd
    op.cmd = words
    want = [int(w) for w in np.asarray(words, dtype=np.int64).ravel()]
    assert op.cmd == want and view == want  # a view held before sees the new words


def test_assignment_from_another_operators_view_copies_it():
    a, b = plain("a"), plain("b")
    a.cmd, a.cmd_type = [1, 2], ["op"]
    b.cmd, b.cmd_type = a.cmd, a.cmd_type
    a.cmd.append(3)
    a.cmd_type.append("fc")
    assert (b.cmd, b.cmd_type) == ([1, 2], ["op"])


@pytest.mark.parametrize("bad, error", [
    (lambda l: l[4], IndexError),
    (lambda l: l.__setitem__(-5, 0), IndexError),
    (lambda l: l.pop(9), IndexError),
    (lambda l: l.index(7), ValueError),
    (lambda l: l.remove(7), ValueError),
    (lambda l: l.append(-1), OverflowError),
    (lambda l: l.append(1 << 32), OverflowError),
    (lambda l: l.append(1.5), TypeError),
    (lambda l: l.append("1"), TypeError),
    (lambda l: l.extend([1, -2]), OverflowError),
    (lambda l: l.__setitem__(slice(None, None, 2), [1]), ValueError),
    (lambda l: l.__setitem__(slice(0, 1), [1, 1 << 40]), OverflowError),
])
def test_refused_word_edits_change_nothing(op, bad, error):
    op.cmd = [1, 2, 3, 4]
    with pytest.raises(error):
        bad(op.cmd)
    assert op.cmd == [1, 2, 3, 4]


@pytest.mark.parametrize("value, error", [
    ([1, -1], OverflowError),
    ([0, 1 << 32], OverflowError),
    (np.array([1.0, 2.0]), TypeError),
    (np.array([-1], dtype=np.int8), OverflowError),
    ("words", TypeError),
    (None, TypeError),
    ([1, None], TypeError),
])
def test_refused_word_assignments_change_nothing(op, value, error):
    op.cmd = [9]
    with pytest.raises(error):
        op.cmd = value
    assert op.cmd == [9]


def test_a_word_out_of_range_is_named_with_its_operator():
    op = plain("conv_1")
    with pytest.raises(OverflowError, match=r"\[BUG\] command word 4294967296 of conv_1 does not fit in 32 bits"):
        op.cmd = [1 << 32]


@pytest.mark.parametrize("value", [[1], ["op", 2], [b"op"]])
def test_kinds_are_texts(op, value):
    op.cmd_type = ["op"]
    with pytest.raises(TypeError):
        op.cmd_type = value
    assert op.cmd_type == ["op"]


def test_a_view_keeps_its_operator_alive():
    view = plain("gone").cmd
    gc.collect()
    view.extend([1, 2])
    assert view == [1, 2] and len(view) == 2


def test_torch_kinds_read_empty_text_until_first_given():
    op = torch_op("t")
    assert op.cmd_type == "" and op.cmd == []
    op.cmd_type = ["copy"]
    assert op.cmd_type == ["copy"]
    op.cmd_type = []
    assert op.cmd_type == []
    op.cmd_type = ""
    assert op.cmd_type == ""
