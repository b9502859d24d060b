"""CmdAssist: field packing, ceil_div, kind look-ups and pruning."""

import numpy as np
import pytest

import npu_compiler.d180.instr_gen as ig

set_cmd_domain = ig.CmdAssist.set_cmd_domain
TIME = ig.TimeCmd.TIME_CMD_LIST


def overflow(field, hex_value, end, begin):
    return r"^\[BUG\] %s cmd set overflow! value 0x%s, bit \(%d, %d\)$" % (field, hex_value, end, begin)


@pytest.mark.parametrize("field, value, message", [
    ("op_type", 256, overflow("op_type", "100", 8, 0)),
    ("next_addr_mode", 2, overflow("next_addr_mode", "2", 18, 17)),
    ("next_cmd_addr", 0x100000000, overflow("next_cmd_addr", "100000000", 32, 0)),
    ("time_id", 65536, overflow("time_id", "10000", 16, 0)),
    # Negative values are refused as well, never ORed into the word.
    ("time_id", -1, overflow("time_id", "-1", 16, 0)),
    ("op_type", -256, overflow("op_type", "-100", 8, 0)),
    ("next_cmd_addr", 2 ** 80, overflow("next_cmd_addr", "1" + "0" * 20, 32, 0)),
])
def test_values_outside_the_field_are_refused(field, value, message):
    cmd = [0x12345678, 0x9ABCDEF0, 0x0F0F0F0F]
    with pytest.raises(AssertionError, match=message):
        set_cmd_domain(TIME, field, value, cmd)
    assert cmd == [0x12345678, 0x9ABCDEF0, 0x0F0F0F0F]


@pytest.mark.parametrize("field, value, word, expected", [
    ("op_type", 255, 0, 0xFF),
    ("next_addr_mode", 1, 0, 0x20000),
    ("next_cmd_addr", 0xFFFFFFFF, 1, 0xFFFFFFFF),
    ("time_id", 65535, 2, 0xFFFF),
])
def test_largest_values_fit(field, value, word, expected):
    cmd = [0, 0, 0]
    set_cmd_domain(TIME, field, value, cmd)
    assert cmd[word] == expected


def test_writing_replaces_only_the_field():
    cmd = [0xFFFFFFFF, 0, 0xFFFF0000]
    set_cmd_domain(TIME, "op_type", 3, cmd)
    assert cmd[0] == 0xFFFFFF03  # bits 8 and 17 keep their values
    set_cmd_domain(TIME, "op_type", 0, cmd)
    assert cmd[0] == 0xFFFFFF00
    set_cmd_domain(TIME, "time_id", 7, cmd)
    set_cmd_domain(TIME, "time_id", 9, cmd)
    assert cmd[2] == 0xFFFF0009


def test_unknown_field():
    cmd = [0, 0, 0]
    with pytest.raises(AssertionError, match=r"^\[BUG\] doamin clr_cache error$"):
        set_cmd_domain(TIME, "clr_cache", 1, cmd)
    assert cmd == [0, 0, 0]


def test_non_integer_value_is_a_type_error():
    with pytest.raises(TypeError):
        set_cmd_domain(TIME, "time_id", 1.5, [0, 0, 0])


@pytest.mark.parametrize("x, y, expected", [(7, 2, 4), (8, 2, 4), (0, 5, 0), (-3, 2, -1), (130, 64, 3), (7.5, 2, 4)])
def test_ceil_div(x, y, expected):
    result = ig.CmdAssist.ceil_div(x, y)
    assert result == expected and type(result) is int


def test_ceil_div_by_zero():
    with pytest.raises(ZeroDivisionError):
        ig.CmdAssist.ceil_div(1, 0)


def test_kind_lookups():
    assert ig.CmdAssist.get_cmd_name_by_id(64) == "fc"
    assert ig.CmdAssist.get_cmd_name_by_id(0) == "mc"
    assert ig.CmdAssist.get_cmd_name_by_id(1) == "op"
    assert ig.CmdAssist.get_cmd_name_by_id(3) == "time"
    assert ig.CmdAssist.get_cmd_length_by_id(0) == 13
    assert ig.CmdAssist.get_cmd_length_by_id(64) == 9
    assert ig.CmdAssist.get_cmd_length_by_name("deconv") == 12
    assert ig.CmdAssist.get_cmd_length_by_name("op") == 17
    for lookup, key in [(ig.CmdAssist.get_cmd_length_by_id, 5), (ig.CmdAssist.get_cmd_name_by_id, 69),
                        (ig.CmdAssist.get_cmd_length_by_name, "Fc")]:
        with pytest.raises(IndexError):
            lookup(key)


@pytest.mark.parametrize("values, ratio, expected", [
    ([0.1, -0.5, 0.2, 0.05], 50, [0.0, -0.5, 0.2, 0.0]),
    ([1, 1, 1, 1, 2], 40, [1, 1, 1, 1, 2]),        # ties at the gate stay
    ([3.0, -1.0, 2.0, 0.5, 4.0], 0, [3.0, -1.0, 2.0, 0.5, 4.0]),
    ([3.0, -1.0, 2.0, 0.5, 4.0], 9, [3.0, -1.0, 2.0, 0.5, 4.0]),   # rounds to 0 elements
    ([3.0, -1.0, 2.0, 0.5, 4.0], 10, [3.0, -1.0, 2.0, 0.0, 4.0]),  # rounds half up to 1
    # Ratios that reach every element zero every element.
    ([3.0, -1.0, 2.0, 0.5], 100, [0.0, 0.0, 0.0, 0.0]),
    ([float(i) for i in range(1, 11)], 95, [0.0] * 10),
    # Shares far past 100 percent zero every element too; they are not read as a wrapped count.
    ([3.0, -1.0, 2.0, 0.5], 150, [0.0, 0.0, 0.0, 0.0]),
    ([3.0, -1.0, 2.0, 0.5], 2.0 ** 70, [0.0, 0.0, 0.0, 0.0]),
    ([3.0, -1.0, 2.0, 0.5], float("inf"), [0.0, 0.0, 0.0, 0.0]),
    ([], 50, []),
])
def test_prune(values, ratio, expected):
    for container in (list, lambda v: np.array(v, dtype=np.float64), lambda v: np.array(v, dtype=np.float32)):
        vector = container(values)
        result = ig.CmdAssist.prune(vector, ratio)
        assert result is vector
        assert list(vector) == expected


def test_prune_strided_array_in_place():
    base = np.array([0.1, 9.0, -0.5, 9.0, 0.2, 9.0, 0.05, 9.0])
    view = base[::2]
    ig.CmdAssist.prune(view, 50)
    assert list(base) == [0.0, 9.0, -0.5, 9.0, 0.2, 9.0, 0.0, 9.0]


@pytest.mark.parametrize("ratio", [-10, -0.5, float("nan"), float("-inf")])
@pytest.mark.parametrize("prune", [ig.CmdAssist.prune, ig.prune])
def test_prune_refuses_ratio_below_zero_or_nan(prune, ratio):
    for vector in ([1.0, 2.0], np.array([1.0, 2.0])):
        with pytest.raises(AssertionError, match=r"^\[ERROR\] prune ratio"):
            prune(vector, ratio)
        assert list(vector) == [1.0, 2.0]
