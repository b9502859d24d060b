"""An operator's links are the IR's: `input_ops`/`_input_ops` (and the outputs) are live
views over them, edited with the host list's operations, and seen by every reader."""
import pytest


@pytest.fixture
def ops(gl, tracker):
    return [gl.OpsBase(name, {}, tracker) for name in "abcde"]


def names(seq):
    return [op.name for op in seq]


def test_both_names_are_one_live_list(ops):
    a, b, c, *_ = ops
    view = a.input_ops
    a._input_ops.append(b)
    view.append(c)
    assert names(a.input_ops) == names(a._input_ops) == names(view) == ["b", "c"]
    assert a.output_ops == [] and not a.output_ops and len(view) == 2 and bool(view)


@pytest.mark.parametrize("edit, expected", [
    (lambda l, o: l.append(o[4]), "bcdbe"),
    (lambda l, o: l.insert(1, o[4]), "becdb"),
    (lambda l, o: l.insert(-100, o[4]), "ebcdb"),
    (lambda l, o: l.remove(o[1]), "cdb"),
    (lambda l, o: l.extend([o[4], o[0]]), "bcdbea"),
    (lambda l, o: l.__setitem__(0, o[4]), "ecdb"),
    (lambda l, o: l.__setitem__(-1, o[4]), "bcde"),
    (lambda l, o: l.__setitem__(slice(1, 3), [o[4]]), "beb"),
    (lambda l, o: l.__setitem__(slice(None), []), ""),
    (lambda l, o: l.__setitem__(slice(4, 4), [o[0], o[0]]), "bcdbaa"),
    (lambda l, o: l.__setitem__(slice(None, None, 2), [o[0], o[0]]), "acab"),
    (lambda l, o: l.__delitem__(slice(0, 2)), "db"),
    (lambda l, o: l.__delitem__(slice(None, None, -2)), "bd"),
    (lambda l, o: l.__delitem__(1), "bdb"),
    (lambda l, o: l.pop(), "bcd"),
    (lambda l, o: l.pop(0), "cdb"),
    (lambda l, o: l.clear(), ""),
    (lambda l, o: l.__iadd__([o[4]]), "bcdbe"),
])
def test_list_operations_edit_the_links(ops, edit, expected):
    a = ops[0]
    a.input_ops = [ops[1], ops[2], ops[3], ops[1]]
    reference = list(a.input_ops)
    edit(reference, ops)
    edit(a.input_ops, ops)
    assert "".join(names(a.input_ops)) == "".join(names(reference)) == expected


def test_reads_match_the_host_list(ops):
    a, b, c, d, e = ops
    a.input_ops = [b, c, b]
    view = a.input_ops
    assert [op for op in view] == [b, c, b] and list(reversed(list(view))) == [b, c, b]
    assert view[0] is b and view[-1] is b and view[1:] == [c, b] and view[::2] == [b, b]
    assert (b in view, d in view, "b" in view) == (True, False, False)
    assert (view.index(c), view.count(b), view.count(d)) == (1, 2, 0)
    assert view == [b, c, b] and [b, c, b] == view and view == (b, c, b) and view != [b, c]
    assert view + [d] == [b, c, b, d] and [d] + view == [d, b, c, b] and view * 2 == 2 * view == [b, c, b] * 2
    assert view.copy() == [b, c, b] and type(view.copy()) is list
    assert repr(view) == repr([b, c, b])
    first, second, third = view
    assert (first, second, third) == (b, c, b)


@pytest.mark.parametrize("bad", [
    lambda l, o: l[3],
    lambda l, o: l.__setitem__(-4, o[0]),
    lambda l, o: l.index(o[4]),
    lambda l, o: l.remove(o[4]),
    lambda l, o: l.append(object()),
    lambda l, o: l.extend([o[0], 7]),
    lambda l, o: l.__setitem__(slice(None, None, 2), [o[0]]),
])
def test_refused_edits_change_nothing(ops, bad):
    a = ops[0]
    a.input_ops = [ops[1], ops[2], ops[3]]
    with pytest.raises((IndexError, ValueError, TypeError)):
        bad(a.input_ops, ops)
    assert names(a.input_ops) == ["b", "c", "d"]


def test_the_view_keeps_its_operator_alive(gl, tracker):
    import gc
    a, b = gl.OpsBase("a", {}, tracker), gl.OpsBase("b", {}, tracker)
    a.input_ops = [b]
    view = a.input_ops
    del a, b
    gc.collect()
    assert names(view) == ["b"]


@pytest.mark.parametrize("name", ["OpsMaximum", "OpsMinimum"])
def test_a_held_scalar_operand_is_collected_in_a_cycle(gl, tracker, name):
    # the scalar operand is a link held beside the IR's: a cycle through it (the operand
    # reads the operator back) must be visible to the collector
    import gc
    import weakref
    op, scalar = getattr(gl, name)("m", {}, tracker), gl.OpsBase("s", {}, tracker)
    op._scalar_op = scalar
    scalar.input_ops = [op]
    gone = weakref.ref(op), weakref.ref(scalar)
    del op, scalar
    gc.collect()
    assert [ref() for ref in gone] == [None, None]
