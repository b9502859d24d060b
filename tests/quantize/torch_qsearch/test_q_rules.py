import numpy as np
import pytest
import torch


@pytest.mark.parametrize("abs_max, bits, q", [
    (0, 8, 7), (0.0, 16, 15), (np.float32(0), 8, 7), (1.0, 8, 7), (1.5, 8, 6), (0.5, 8, 8), (0.003, 8, 15),
    (128, 8, 0), (129, 8, -1), (1000, 8, -3), (1.0, 16, 15), (3.0, 16, 13), (40000, 16, -1), (np.float32(3.0), 16, 13),
])
def test_fraction_length_rule(qs, abs_max, bits, q):
    got = qs.get_bits_Q(abs_max, bits=bits)
    assert got == q and type(got) is int


def test_other_widths_and_maxima_without_a_logarithm_fail(qs):
    with pytest.raises(AssertionError) as caught:
        qs.get_bits_Q(1.0, 12)
    assert str(caught.value) == "bits 12 error"
    with pytest.raises(ValueError):
        qs.get_bits_Q(float("nan"), 16)
    with pytest.raises(OverflowError):
        qs.get_bits_Q(float("inf"), 16)


def test_module_binds_torch_numpy_and_the_shape_count(qs):
    from npu_compiler.d180.numeric_support import get_shape_num
    assert qs.torch is torch and qs.np is np and qs.get_shape_num is get_shape_num
    assert [name for name in ("get_bits_Q", "get_weight_Q", "init_state", "merge_sublists", "get_op_association",
                              "tune_Q", "_get_Q_by_abs_minmax", "get_layerout_Q") if callable(getattr(qs, name))] == [
        "get_bits_Q", "get_weight_Q", "init_state", "merge_sublists", "get_op_association", "tune_Q",
        "_get_Q_by_abs_minmax", "get_layerout_Q"]


WARNING = ("-" * 96 + "\nWarning: When quantifying with 8 bits, it is recommended that weight values be between -1 "
           "and 1.\nBut the weight values for %s are from %s to %s.\n" + "-" * 97 + "\n")


def test_weight_records_progress_lines_and_the_8_bit_warning(qs, op, capsys):
    fc1 = op("Const", "fc1", value=np.array([[-1.5, 0.25], [2.25, 0.0]], np.float32), bits=8)
    wide = op("Const", "wide", value=np.array([-40.0, 3.0], np.float32), bits=16)
    negative = op("Const", "neg", value=np.array([-3.0, -0.5], np.float32), bits=8)
    unit = op("Const", "unit", value=np.array([1.0, -0.5], np.float32), bits=8)
    records = qs.get_weight_Q([fc1, wide, negative, unit])
    assert capsys.readouterr().out == ("fc1: 8\n" + WARNING % ("fc1", "-1.500000", "2.250000") + "wide: 16\nneg: 8\n" +
                                       WARNING % ("neg", "-3.000000", "-0.500000") + "unit: 8\n")
    assert [list(r) for r in records] == [["name", "Q", "max", "bits", "id", "op_type"]] * 4
    assert [(r["name"], r["Q"], r["max"], r["bits"], r["id"], r["op_type"]) for r in records] == [
        ("fc1", 5, 2.25, 8, fc1.uid, "Const"), ("wide", 9, 40.0, 16, wide.uid, "Const"),
        ("neg", 5, 3.0, 8, negative.uid, "Const"), ("unit", 7, 1.0, 8, unit.uid, "Const")]
    assert all(type(r["max"]) is float for r in records)
    assert qs.get_weight_Q([]) == [] and capsys.readouterr().out == ""


def test_init_state_gives_float_zeros_of_each_shape(qs):
    states = qs.init_state([[1, 4], [2, 1, 3]])
    assert [(list(s.shape), s.dtype, float(s.abs().sum())) for s in states] == [
        ([1, 4], torch.float32, 0.0), ([2, 1, 3], torch.float32, 0.0)]
    assert qs.init_state([]) == []
