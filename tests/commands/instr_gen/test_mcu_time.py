"""The MCU and TIME commands."""

import pytest

import npu_compiler.d180.instr_gen as ig


@pytest.mark.parametrize("kind, attrs, names, words, packed", [
    ("MCU", {"cmd_addr": 64, "mcu_struct_addr": 256, "mcu_type_id": 7}, ["mcu"], [0x102, 80, 256, 7],
     [0x20102, 256, 7]),
    ("MCU", {"cmd_addr": 0x20000040, "mcu_struct_addr": 0x70000010, "mcu_type_id": 18, "extra": 1}, ["mcu"],
     [0x102, 0x20000050, 0x70000010, 18], [0x20102, 0x70000010, 18]),
    ("MCU", {"cmd_addr": 0, "mcu_struct_addr": 0, "mcu_type_id": 65535}, ["mcu"], [0x102, 16, 0, 65535],
     [0x20102, 0, 65535]),
    ("TIME", {"cmd_addr": 0, "time_id": 5}, ["time"], [3, 12, 5], [0x20003, 5]),
    ("TIME", {"cmd_addr": 0, "time_id": 4097}, ["time"], [3, 12, 4097], [0x20003, 4097]),
    ("TIME", {"cmd_addr": 0, "time_id": 8193}, ["time"], [3, 12, 8193], [0x20003, 8193]),
    ("TIME", {"cmd_addr": 100, "time_id": 65535, "name": "x"}, ["time"], [3, 112, 65535], [0x20003, 65535]),
])
def test_words_and_compacted_form(kind, attrs, names, words, packed):
    got = ig.gen_op_cmd(kind, attrs)
    assert got == (names, words)
    assert ig.remove_next_addr(got[1]) == packed
    # Finishing the compacted stream restores the chained layout with the end marker.
    assert ig.set_last_cmd(names, list(packed), False) == [words[0], 0x70000000] + words[2:]


@pytest.mark.parametrize("kind, attrs, field", [
    ("MCU", {"cmd_addr": 0, "mcu_struct_addr": 0, "mcu_type_id": 65536}, "sub_id"),
    ("MCU", {"cmd_addr": 0, "mcu_struct_addr": 2 ** 32, "mcu_type_id": 1}, "struct_addr"),
    ("MCU", {"cmd_addr": 0xFFFFFFF0, "mcu_struct_addr": 0, "mcu_type_id": 1}, "next_cmd_addr"),
    ("MCU", {"cmd_addr": 0, "mcu_struct_addr": -4, "mcu_type_id": 1}, "struct_addr"),
    ("TIME", {"cmd_addr": 0, "time_id": 65536}, "time_id"),
    ("TIME", {"cmd_addr": 0xFFFFFFF8, "time_id": 1}, "next_cmd_addr"),
])
def test_overflow(kind, attrs, field):
    with pytest.raises(AssertionError, match=r"^\[BUG\] %s cmd set overflow!" % field):
        ig.gen_op_cmd(kind, attrs)


@pytest.mark.parametrize("kind, attrs, missing", [
    ("MCU", {"cmd_addr": 0, "mcu_struct_addr": 0}, "mcu_type_id"),
    ("MCU", {"mcu_struct_addr": 0, "mcu_type_id": 1}, "cmd_addr"),
    ("TIME", {"cmd_addr": 0}, "time_id"),
])
def test_missing_keys(kind, attrs, missing):
    with pytest.raises(KeyError, match=missing):
        ig.gen_op_cmd(kind, attrs)


def test_instances_hold_nothing():
    for cls in (ig.MCUCmd, ig.TimeCmd):
        assert vars(cls()) == {}


def test_time_command_bits_outside_fields_stay_zero():
    names, words = ig.TimeCmd().gen_cmd({"cmd_addr": 0, "time_id": 0xFFFF})
    assert words[0] & 0x100 == 0 and words[2] >> 16 == 0
