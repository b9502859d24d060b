"""An operator's links: the IR's typed links, seen by the host as live lists under both
names (`input_ops`/`_input_ops`, `output_ops`/`_output_ops`), and the order's positions."""
import gc
import weakref

import pytest


def names(ops_list):
    return [op.name for op in ops_list]


def test_both_names_and_the_ir_class_see_one_list(ops, make):
    from npu_compiler.v120.reference_tracker import Operator
    a, b, c = make("a", "b", "c")
    held = c.input_ops                     # a view taken before the edits
    c._input_ops = (a, b)                  # any sequence of operators
    b._output_ops.append(c)
    assert held == [a, b] and c.input_ops == c._input_ops == [a, b]
    assert Operator.__dict__["input_ops"].__get__(c) == [a, b]
    assert b.output_ops == [c] and a.output_ops == []
    c.input_ops = (op for op in [b])       # a generator assigns as well
    assert names(held) == ["b"]


# Each case: an edit applied to the live list of d's inputs (a list of a, b, c first) and the
# names it holds afterwards, the same as a host list given the same edit.
EDITS = [
    ("append", lambda l, o: l.append(o["a"])),
    ("insert", lambda l, o: l.insert(1, o["c"])),
    ("insert past the end", lambda l, o: l.insert(9, o["a"])),
    ("remove the first", lambda l, o: l.append(o["a"]) or l.remove(o["a"])),
    ("pop", lambda l, o: l.pop()),
    ("pop at", lambda l, o: l.pop(0)),
    ("item", lambda l, o: l.__setitem__(-1, o["a"])),
    ("slice", lambda l, o: l.__setitem__(slice(1, 2), [o["c"], o["c"]])),
    ("whole slice", lambda l, o: l.__setitem__(slice(None), [o["b"]])),
    ("extended slice", lambda l, o: l.__setitem__(slice(None, None, 2), [o["c"], o["a"]])),
    ("delete slice", lambda l, o: l.__delitem__(slice(None, 2))),
    ("delete item", lambda l, o: l.__delitem__(1)),
    ("extend", lambda l, o: l.extend([o["c"], o["b"]])),
    ("in-place add", lambda l, o: l.__iadd__([o["a"]])),
    ("clear", lambda l, o: l.clear()),
]


@pytest.mark.parametrize("edit", [e[1] for e in EDITS], ids=[e[0] for e in EDITS])
def test_edits_match_a_host_list(ops, make, edit):
    a, b, c, d = make("a", "b", "c", "d")
    o = {"a": a, "b": b, "c": c}
    d.input_ops = [a, b, c]
    expected = [a, b, c]
    edit(expected, o)
    edit(d.input_ops, o)
    assert names(d._input_ops) == names(expected)


def test_reads_match_a_host_list(ops, make):
    a, b, c, d = make("a", "b", "c", "d")
    d.output_ops = [a, b, a]
    view, plain = d.output_ops, [a, b, a]
    assert len(view) == 3 and bool(view) and not bool(c.output_ops)
    assert view[0] is a and view[-1] is a and view[1:] == plain[1:] and view[::2] == [a, a]
    assert [op for op in view] == plain and list(view) == plain
    assert a in view and c not in view and view.index(b) == 1 and view.count(a) == 2
    assert view + [c] == plain + [c] and [c] + view == [c] + plain and view * 2 == plain * 2
    assert view == tuple(plain) and view != plain[:2] and view.copy() == plain
    with pytest.raises(ValueError):
        view.index(c)
    with pytest.raises(IndexError):
        view[3]


@pytest.mark.parametrize("bad", ["a", None, 3])
def test_a_refused_item_changes_nothing(ops, make, bad):
    a, b = make("a", "b")
    b.input_ops = [a]
    for edit in (lambda l: l.append(bad), lambda l: l.insert(0, bad), lambda l: l.extend([a, bad]),
                 lambda l: l.__setitem__(0, bad), lambda l: l.__setitem__(slice(None), [a, bad])):
        with pytest.raises(TypeError, match="an operator is expected"):
            edit(b.input_ops)
    with pytest.raises(TypeError, match="an operator is expected"):
        b._input_ops = [a, bad]
    assert b.input_ops == [a]


def test_the_writes_read_the_links(ops, make):
    """What an operator writes and shows follows its links, edited through either name."""
    x, y, c = make("x", "y", "c")
    c._input_ops = [y, x]
    x._output_ops.append(c)
    assert str(c).split("\n")[5:8] == ["      1    y", "      0    x", "output:"]
    assert str(x).split("\n")[4:7] == ["input:", "output:", "      2    c"]
    x.exe_info, y.exe_info = "exe", "no_exe"
    assert c.set_exe_info() and c.exe_info == "no_exe"
    c.input_ops.remove(y)
    assert c.set_exe_info() and c.exe_info == "exe"


def test_another_front_ends_operator_in_the_links_is_refused_where_read(ops, make):
    import npu_compiler.v150.graphdef_layers as gl
    a, c = make("a", "c")
    c.input_ops = [a, gl.OpsBase("tf", {}, None)]  # any IR operator enters the list
    with pytest.raises(TypeError, match="a first-generation operator is expected"):
        c.set_exe_info()


def test_linked_operators_are_collected(ops):
    a, b = ops.OpsBase("a", {}), ops.OpsBase("b", {})
    a.output_ops.append(b)
    b.input_ops.append(a)
    gone = weakref.ref(a), weakref.ref(b)
    del a, b
    gc.collect()
    assert [r() for r in gone] == [None, None]


# Each case: an edit of the order after every operator's position was read once, and the
# order afterwards; every operator's op_id is then its first place in the order.
ORDER_EDITS = [
    ("insert before", lambda seq, o: seq.insert(0, o["X"]), "XABC"),
    ("delete", lambda seq, o: seq.remove(o["A"]), "BC"),
    ("reverse", lambda seq, o: seq.reverse(), "CBA"),
    ("placed twice", lambda seq, o: seq.insert(1, o["C"]), "ACBC"),
    ("refilled", lambda seq, o: seq.__setitem__(slice(None), [o["B"], o["X"], o["A"], o["C"]]), "BXAC"),
]


@pytest.mark.parametrize("edit, order", [e[1:] for e in ORDER_EDITS], ids=[e[0] for e in ORDER_EDITS])
def test_op_id_follows_edits_of_the_order(ops, make, edit, order):
    placed = dict(zip("ABC", make("A", "B", "C")))
    placed["X"] = ops.OpsBase("X", {})
    assert [placed[n].op_id for n in "ABC"] == [0, 1, 2]
    seq = ops.OpsBase.OPS_SEQUENCE
    edit(seq, placed)
    assert "".join(names(seq)) == order
    for name in set(order):
        assert placed[name].op_id == placed[name]._index == order.index(name)
    for name in set("ABCX") - set(order):
        with pytest.raises(ValueError, match=r"\[BUG\] %s is not in OpsBase.OPS_SEQUENCE" % name):
            placed[name].op_id
