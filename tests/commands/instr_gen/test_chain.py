"""remove_next_addr and set_last_cmd: the packed stream form and the end marker."""

import pytest

import npu_compiler.d180.instr_gen as ig

END = 0x70000000


def fc(word1):
    return [0x140, word1] + list(range(100, 107))  # 9 words


def op(word1):
    return [0x301, word1] + list(range(200, 215))  # 17 words, both cache-clear flags set


@pytest.mark.parametrize("chained, packed", [
    ([3, 12, 5], [0x20003, 5]),
    ([3, 12, 5, 3, 24, 6], [0x20003, 5, 0x20003, 6]),
    (fc(36) + op(104) + op(172), [0x20140] + fc(0)[2:] + [0x20301] + op(0)[2:] + [0x20301] + op(0)[2:]),
    # The bit is bit 17 for every kind, also where a table puts next_addr_mode at bit 16.
    ([0x102, 16, 256, 7], [0x20102, 256, 7]),
    ([0x142, 56] + [0] * 12, [0x20142] + [0] * 12),
    # Word 1 goes by position, even when it equals word 0.
    ([3, 3, 9], [0x20003, 9]),
    # "mc" kind: 13 words.
    ([0] + list(range(1, 13)), [0x20000] + list(range(2, 13))),
])
def test_remove_next_addr(chained, packed):
    original = list(chained)
    assert ig.remove_next_addr(chained) == packed
    assert chained == original


@pytest.mark.parametrize("stream", [[], [5, 0, 0], [0x45] + [0] * 11])
def test_remove_next_addr_needs_known_kinds(stream):
    with pytest.raises(IndexError):
        ig.remove_next_addr(stream)


def test_set_last_cmd_chained():
    cmd = [0x20003, 12, 5]
    assert ig.set_last_cmd(["time"], cmd, True) is cmd
    assert cmd == [0x20003, END, 5]  # bit 17 of word 0 untouched in the chained form
    stream = [3, 12, 4097] + [0x102, 28, 256, 7]
    assert ig.set_last_cmd(["time", "mcu"], stream, True) == [3, 12, 4097, 0x102, END, 256, 7]


def test_set_last_cmd_packed():
    cmd = [0x20003, 5, 0x20003, 6]
    assert ig.set_last_cmd(["time", "time"], cmd, False) is cmd
    assert cmd == [0x20003, 5, 3, END, 6]
    stream = ig.remove_next_addr(fc(36) + op(104))
    ig.set_last_cmd(["fc", "op"], stream, False)
    assert stream == [0x20140] + fc(0)[2:] + [0x301, END] + op(0)[2:]


def test_single_command_ends_with_the_marker_in_both_forms():
    names, words = ig.gen_op_cmd("TIME", {"cmd_addr": 0, "time_id": 5})
    assert ig.set_last_cmd(names, list(words), True) == [3, END, 5]
    assert ig.set_last_cmd(names, ig.remove_next_addr(words), False) == [3, END, 5]


@pytest.mark.parametrize("cmd_type, cmd, has_next_addr", [
    ([], [3, 12, 5], True),
    (["tim"], [3, 12, 5], True),
    (["fc"], [0x20003, 5], False),
    (["fc"], [0], True),
])
def test_set_last_cmd_failures_leave_the_stream(cmd_type, cmd, has_next_addr):
    before = list(cmd)
    with pytest.raises(IndexError):
        ig.set_last_cmd(cmd_type, cmd, has_next_addr)
    assert cmd == before
