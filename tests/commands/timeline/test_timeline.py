"""Time cursors: TIME commands around an operator's command words, and the id table."""

import pytest

import npu_compiler.v150.instr_gen as ig
import npu_compiler.v150.timeline as timeline
from npu_compiler.d180.timeline import Timeline

REFUSED = r"^\[ERROR\] time cursor id %d is beyond its field \(0 to 4095\)"


def test_class_constants():
    assert (Timeline.BEGIN_CURSOR_BASE, Timeline.END_CURSOR_BASE) == (4096, 8192)


def test_first_pairs_on_an_empty_list():
    tl = Timeline()
    assert (tl._time_ops, tl._id) == ({}, 1)
    assert tl.insert_time_cursor([], "conv1") == [3, 12, 4097, 3, 12, 8193]
    assert (tl._time_ops, tl._id) == ({1: "conv1"}, 2)
    assert tl.insert_time_cursor([], "relu") == [3, 12, 4098, 3, 12, 8194]
    assert (tl._time_ops, tl._id) == ({1: "conv1", 2: "relu"}, 3)


def test_words_are_kept_in_a_new_list():
    words = [0x102, 80, 256, 7]
    tl = Timeline()
    framed = tl.insert_time_cursor(words, "op")
    assert words == [0x102, 80, 256, 7]
    assert framed == [3, 12, 4097] + words + [3, 12, 8193]
    assert framed is not words
    # Nothing of the operator's words is checked or changed, not even their values.
    odd = [-1, 2 ** 40, "x"]
    assert Timeline().insert_time_cursor(odd, "op")[3:-3] == odd


def test_wrapping_twice_nests_the_pairs():
    tl = Timeline()
    inner = tl.insert_time_cursor([9, 9], "op")
    outer = tl.insert_time_cursor(inner, "op")
    assert outer == [3, 12, 4098, 3, 12, 4097, 9, 9, 3, 12, 8193, 3, 12, 8194]
    # A name given twice is recorded under both ids.
    assert tl._time_ops == {1: "op", 2: "op"}


@pytest.mark.parametrize("cursor_id, begin, end", [
    (1, 4097, 8193),
    (2, 4098, 8194),
    (100, 4196, 8292),
    (4095, 8191, 12287),   # the last id whose begin value stays below every end value
])
def test_cursor_values_by_id(cursor_id, begin, end):
    tl = Timeline()
    tl._id = cursor_id
    assert tl.insert_time_cursor([], "op") == [3, 12, begin, 3, 12, end]
    assert (tl._time_ops, tl._id) == ({cursor_id: "op"}, cursor_id + 1)


@pytest.mark.parametrize("cursor_id", [
    4096,    # its begin value would equal the end base
    4097,    # its begin value would equal the end value of id 1
    57343,   # the last id whose end value still fits the 16-bit time_id
    57344,   # its end value no longer fits the 16-bit time_id
    -1,
])
def test_ids_beyond_their_field_are_refused(cursor_id):
    tl = Timeline()
    tl._id = cursor_id
    for _ in range(2):  # nothing is registered, so the next call is refused the same way
        with pytest.raises(AssertionError, match=REFUSED % cursor_id):
            tl.insert_time_cursor([1], "op")
        assert (tl._time_ops, tl._id) == ({}, cursor_id)


def test_every_id_handed_out_can_be_told_apart():
    tl = Timeline()
    begins, ends = set(), set()
    for n in range(1, 4096):
        words = tl.insert_time_cursor([], "op%d" % n)
        begins.add(words[2])
        ends.add(words[5])
    assert len(begins) == len(ends) == 4095 and not begins & ends
    assert list(tl._time_ops) == list(range(1, 4096))
    with pytest.raises(AssertionError, match=REFUSED % 4096):
        tl.insert_time_cursor([], "one too many")
    assert len(tl._time_ops) == 4095 and tl._id == 4096


def test_timelines_count_apart():
    first, second = Timeline(), Timeline()
    first.insert_time_cursor([], "a")
    first.insert_time_cursor([], "b")
    assert second.insert_time_cursor([], "c")[2] == 4097
    assert (first._id, second._id) == (3, 2)


@pytest.mark.parametrize("cmd", [(1, 2), None, "words"])
def test_word_list_must_be_a_list(cmd):
    tl = Timeline()
    with pytest.raises(TypeError, match="cmd must be a list"):
        tl.insert_time_cursor(cmd, "op")
    assert (tl._time_ops, tl._id) == ({}, 1)


def test_cursors_come_from_the_command_generator(monkeypatch):
    calls = []

    def recording(kind, attrs):
        calls.append((kind, attrs, dict(attrs)))
        if len(calls) == 2:
            raise AssertionError("[BUG] time_id cmd set overflow! value 0x2001, bit (15, 0)")
        return ["time"], [3, 12, attrs["time_id"]]

    monkeypatch.setattr(ig, "gen_op_cmd", recording)
    tl = Timeline()
    words = [5, 6]
    with pytest.raises(AssertionError, match="overflow"):
        tl.insert_time_cursor(words, "op")
    # Both cursors are asked of the generator with one dictionary, at command address 0.
    assert [(kind, snapshot) for kind, _, snapshot in calls] == [
        ("TIME", {"cmd_addr": 0, "time_id": 4097}), ("TIME", {"cmd_addr": 0, "time_id": 8193})]
    assert calls[0][1] is calls[1][1]
    # A failed call registers nothing and leaves the words alone.
    assert (tl._time_ops, tl._id, words) == ({}, 1, [5, 6])
    assert timeline.instr_gen is ig


def test_framed_words_chain_like_any_command():
    # An MCU command framed as the driver does: kinds in step, next addresses removed,
    # then the chain finished on the last command (the end cursor).
    kinds, words = ig.gen_op_cmd("MCU", {"cmd_addr": 64, "mcu_struct_addr": 256, "mcu_type_id": 7})
    tl = Timeline()
    framed = tl.insert_time_cursor(words, "max")
    kinds = ["time"] + kinds + ["time"]
    packed = ig.remove_next_addr(framed)
    assert packed == [0x20003, 4097, 0x20102, 256, 7, 0x20003, 8193]
    assert ig.set_last_cmd(kinds, packed, False) == [0x20003, 4097, 0x20102, 256, 7, 3, 0x70000000, 8193]


def test_an_operator_without_words_wrapped_twice_holds_four_cursors():
    tl = Timeline()
    framed = tl.insert_time_cursor(tl.insert_time_cursor([], "const"), "const")
    kinds = ["time", "time", "time", "time"]
    assert ig.remove_next_addr(framed) == [0x20003, 4098, 0x20003, 4097, 0x20003, 8193, 0x20003, 8194]
    assert ig.set_last_cmd(kinds, framed, True)[-3:] == [3, 0x70000000, 8194]


def test_dump_of_a_new_timeline(capsys):
    Timeline().dump_ops()
    assert capsys.readouterr().out == "TIME_ID: OP_NAME\n"


def test_dump_lists_ids_in_order_with_the_names_text(capsys):
    tl = Timeline()
    for name in ("conv1", "relu", None, 7):
        tl.insert_time_cursor([], name)
    tl._id = 4095
    tl.insert_time_cursor([], "last")
    tl.dump_ops()
    tl.dump_ops()  # reading the table leaves it as it was
    table = ("TIME_ID: OP_NAME\n"
             "      1: conv1\n"
             "      2: relu\n"
             "      3: None\n"
             "      4: 7\n"
             "   4095: last\n")
    assert capsys.readouterr().out == table * 2
    assert tl._time_ops == {1: "conv1", 2: "relu", 3: None, 4: 7, 4095: "last"}
