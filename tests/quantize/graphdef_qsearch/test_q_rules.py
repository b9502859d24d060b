import math

import numpy as np
import pytest

from .conftest import op


@pytest.mark.parametrize("abs_max, bits, q", [
    (0, 8, 7), (0, 16, 15), (1, 8, 7), (0.9999, 8, 7), (1.0001, 8, 6), (1.5, 8, 6), (0.5, 8, 8),
    (128, 8, 0), (200, 8, -1), (3.2, 16, 13), (1, 16, 15), (0.000001, 16, 34), (40000, 16, -1),
    (np.float32(3.2), 16, 13), (np.float64(0.0), 8, 7), (np.int32(200), 8, -1),
])
def test_fraction_length_rule(qs, abs_max, bits, q):
    got = qs.get_bits_Q(abs_max, bits)
    assert got == q and type(got) is int
    if abs_max:  # the largest Q whose range reaches abs_max, no margin
        assert abs_max * 2.0 ** got <= 2 ** (bits - 1) < abs_max * 2.0 ** (got + 1)


@pytest.mark.parametrize("bits", [12, 0, 32, 7])
def test_other_widths_are_refused(qs, bits):
    with pytest.raises(AssertionError, match="^bits %d error$" % bits):
        qs.get_bits_Q(0.5, bits)


@pytest.mark.parametrize("abs_max, error", [(math.inf, OverflowError), (math.nan, ValueError)])
def test_non_finite_maximum(qs, abs_max, error):
    with pytest.raises(error):
        qs.get_bits_Q(abs_max, 16)


RULE = "-" * 96


def test_weight_records_and_lines(qs, capsys):
    ops = [op("w1", 3, value=np.array([[-0.25, 0.5]], np.float32), bits=16),
           op("w2", 7, value=np.array([-3.0, 2.0], np.float32), bits=16),
           op("w3", 9, value=np.array([[-1, 1], [0, 1]], np.float32), bits=8),
           op("w4", 1, value=np.array([-5, 100], np.int32), bits=16),
           op("w5", 2, value=np.zeros((2, 2), np.float32), bits=8)]
    records = qs.get_weight_Q(ops)
    assert records == [
        {"name": "w1", "Q": 16, "max": 0.5, "bits": 16, "id": 3},
        {"name": "w2", "Q": 13, "max": 3.0, "bits": 16, "id": 7},
        {"name": "w3", "Q": 7, "max": 1.0, "bits": 8, "id": 9},
        {"name": "w4", "Q": 8, "max": 100, "bits": 16, "id": 1},
        {"name": "w5", "Q": 7, "max": 0.0, "bits": 8, "id": 2},
    ]
    assert [list(r) for r in records] == [["name", "Q", "max", "bits", "id"]] * 5
    assert type(records[0]["max"]) is float and type(records[3]["max"]) is int
    # a 16-bit weight beyond 1, an 8-bit weight within [-1, 1] and an all-zero one: no warning
    assert capsys.readouterr().out == "w1: 16\nw2: 16\nw3: 8\nw4: 16\nw5: 8\n"


def test_eight_bit_weight_beyond_one_is_warned(qs, capsys):
    records = qs.get_weight_Q([op("conv_w", 4, value=np.array([-1.25, 1.0001], np.float32), bits=8)])
    assert records[0]["Q"] == 6
    assert capsys.readouterr().out == (
        "conv_w: 8\n" + RULE + "\n"
        "Warning: When quantifying with 8 bits, it is recommended that weight values be between -1 and 1.\n"
        "But the weight values for conv_w are from -1.250000 to 1.000100.\n" + "-" * 97 + "\n")


def test_weight_failures(qs, capsys):
    assert qs.get_weight_Q([]) == [] and capsys.readouterr().out == ""
    with pytest.raises(AssertionError, match="^bits 12 error$"):
        qs.get_weight_Q([op("a", 1, value=np.ones(2), bits=16), op("b", 2, value=np.ones(2), bits=12)])
    assert capsys.readouterr().out == "a: 16\nb: 12\n"  # lines already written stay
    with pytest.raises(ValueError):
        qs.get_weight_Q([op("empty", 1, value=np.zeros((0,), np.float32), bits=16)])


def test_init_state(qs):
    two = qs.init_state([[1, 64], [1, 64]])
    assert [a.shape for a in two] == [(1, 64), (1, 64)] and all(not a.any() for a in two)
    assert qs.init_state([]) == []
    scalar, = qs.init_state([[]])
    assert scalar.shape == () and scalar == 0
