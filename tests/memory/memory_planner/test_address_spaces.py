import pytest

import npu_compiler.v122.memory_planner as mp


@pytest.mark.parametrize("name, value", [
    ("BASE_DATA_ADDR", 0x10000000), ("BASE_CMD_ADDR", 0x20000000), ("BASE_DATA_IN_ADDR", 0x30000000),
    ("BASE_DATA_OUT_ADDR", 0x40000000), ("BASE_CACHE_ADDR", 0x50000000), ("BASE_WEIGHT_ADDR", 0x60000000),
    ("BASE_MCU_ADDR", 0x80000000), ("BASE_TMP_ADDR", 0x90000000),
    ("BASE_FE_ADDR", 0xFFFFFFFE), ("BASE_IDLE_ADDR", 0xFFFFFFFF),
])
def test_base_constants(name, value):
    assert getattr(mp, name) == value


def test_every_space_has_its_own_top_digit_apart_from_the_chain_end_marker():
    spaces = ["DATA", "CMD", "DATA_IN", "DATA_OUT", "CACHE", "WEIGHT", "MCU", "TMP"]
    digits = [mp.get_relative_addr(space, 0) >> 28 for space in spaces]
    assert len(set(digits)) == len(digits)
    assert 0x7 not in digits  # 0x70000000 ends a command chain
    assert 0xF not in digits  # BASE_FE_ADDR and BASE_IDLE_ADDR


@pytest.mark.parametrize("space, offset, expected", [
    ("DATA", 0x40, 0x10000040),
    ("CMD", 0x100, 0x20000100),
    ("WEIGHT", 0, 0x60000000),
    ("DATA_IN", -1, -1),
    ("CACHE", 0x10, 0x50000010),
    ("MCU", 0x20, 0x80000020),
])
def test_get_relative_addr(space, offset, expected):
    assert mp.get_relative_addr(space, offset) == expected


@pytest.mark.parametrize("space", ["WEIGHT_CACHE", "data", None, 3])
def test_get_relative_addr_refuses_other_spaces_without_message(space):
    with pytest.raises(AssertionError) as info:
        mp.get_relative_addr(space, 0)
    assert str(info.value) == ""


@pytest.mark.parametrize("io_type, space", [
    ("in", "DATA_IN"), ("separate_out", "DATA_OUT"), ("const", "WEIGHT"),
    ("out", "DATA"), ("const_cache", "DATA"), ("", "DATA"), (None, "DATA"),
])
def test_get_addr_type(io_type, space):
    assert mp.get_addr_type(io_type) == space


def test_module_imports_its_helpers():
    from npu_compiler.v122.numeric_support import align_4B
    assert mp.align_4B is align_4B
    assert mp.cmp_to_key.__name__ == "cmp_to_key"
