import ctypes
import math

import numpy as np
import pytest

import npu_compiler.d180.numeric_support as ns


def reference(values):
    """numpy's own binary16 conversion (round to nearest even), as bit patterns."""
    with np.errstate(over="ignore", invalid="ignore"):
        return np.asarray(values, dtype=np.float32).astype(np.float16).view(np.uint16)


SPECIAL = np.array([0.0, -0.0, 1.0, -2.5, 65504.0, 65519.99, 65520.0, 1e9, -1e9, 5.96e-8, 2.98e-8, 2.99e-8,
                    6.1e-5, 6.0e-5, 1.0009765625 + 2 ** -11, 1.0 + 2 ** -11, 1.0 + 3 * 2 ** -11, np.inf, -np.inf,
                    np.nan, 1e-30, -1e-30], dtype=np.float32)


def test_matches_ieee_rounding_on_bulk_and_tail_paths():
    rng = np.random.default_rng(7)
    with np.errstate(invalid="ignore"):
        values = np.concatenate([SPECIAL, rng.standard_normal(1001).astype(np.float32) * 10.0 ** rng.integers(-8, 6, 1001),
                                 rng.integers(0, 2 ** 32, 500, dtype=np.uint64).astype(np.uint32).view(np.float32)])
    got = np.array(ns.float32_to_float16(values), dtype=np.uint16)
    want = reference(values)
    nan = np.isnan(values)
    assert np.array_equal(got[~nan], want[~nan])
    assert np.all((got[nan] & 0x7C00) == 0x7C00) and np.all(got[nan] & 0x3FF)   # NaN stays NaN


@pytest.mark.parametrize("value", list(SPECIAL))
def test_scalar_path_agrees(value):
    assert ns.scalar_float32_to_float16(float(value)) == ns.float32_to_float16(float(value))
    if not math.isnan(value):
        assert ns.scalar_float32_to_float16(float(value)) == int(reference([value])[0])


def test_decoding_every_pattern_is_exact():
    patterns = np.arange(65536, dtype=np.uint16)
    got = np.array(ns.float16_to_float32(patterns), dtype=np.float32)
    want = patterns.view(np.float16).astype(np.float32)
    finite = ~np.isnan(want)
    assert np.array_equal(got[finite], want[finite])
    assert np.all(np.isnan(got[~finite]))
    assert ns.scalar_float16_to_float32(0x3C00) == 1.0
    assert ns.float16_to_float32([0xC100]) == (-2.5,)


@pytest.mark.parametrize("value, expected", [
    (None, None),
    ([], []),
    ([[]], [[]]),
    (np.zeros((2, 0)), [[], []]),
    (1.0, 0x3C00),
    ([1.0], [0x3C00]),
    ((1.0, 2.0), [0x3C00, 0x4000]),
    ([[1, 2, 3], [-1, -2, -3]], [[0x3C00, 0x4000, 0x4200], [0xBC00, 0xC000, 0xC200]]),
    (np.array([[0.5], [2.0]], dtype=np.float64), [[0x3800], [0x4000]]),
    ([np.array([1.0, 2.0]), np.array([3.0, 4.0])], [[0x3C00, 0x4000], [0x4200, 0x4400]]),
    ([np.float32(1.0), True], [0x3C00, 0x3C00]),
    (np.array(2.0), 0x4000),
])
def test_float32_to_float16_keeps_the_input_nesting(value, expected):
    result = ns.float32_to_float16(value)
    assert result == expected
    assert type(result) is type(expected)


def test_infinities_reach_the_converter_as_infinities():
    assert ns.float32_to_float16([math.inf, -math.inf, 1e300]) == [0x7C00, 0xFC00, 0x7C00]


@pytest.mark.parametrize("value, error", [
    ([1.0, None], TypeError),
    ([1.0, "2"], TypeError),
    ("12", TypeError),
    ([[1.0, 2.0], [3.0]], ValueError),
    ([1.0, [2.0]], ValueError),
])
def test_float32_to_float16_bad_input(value, error):
    with pytest.raises(error):
        ns.float32_to_float16(value)


def _self_containing():
    outer = [1.0, [2.0]]
    outer[1].append(outer)
    return outer


def _nested(depth):
    value = [1.0]
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("make, message", [
    (_self_containing, "the input contains itself"),
    (lambda: _nested(200_000), "nests deeper than 64 levels"),
    (lambda: [_nested(64)], "nests deeper than 64 levels"),
])
def test_float32_to_float16_refuses_cycles_and_deep_nesting(make, message):
    with pytest.raises(ValueError, match=message):
        ns.float32_to_float16(make())


def test_float32_to_float16_takes_nesting_up_to_the_limit():
    assert ns.float32_to_float16(_nested(63)) == _nested_patterns(63)


def _nested_patterns(depth):
    value = [0x3C00]
    for _ in range(depth):
        value = [value]
    return value


def test_a_repeated_element_is_not_a_cycle():
    row = [1.0, 2.0]
    assert ns.float32_to_float16([row, row]) == [[0x3C00, 0x4000], [0x3C00, 0x4000]]


@pytest.mark.parametrize("value, error", [
    ([1.5], TypeError), ([[1]], TypeError), ([None], TypeError), ([70000], OverflowError), ([-1], OverflowError),
    (5, TypeError), (np.zeros((2, 2), dtype=np.uint16), TypeError),
])
def test_float16_to_float32_bad_input(value, error):
    with pytest.raises(error):
        ns.float16_to_float32(value)


def test_float16_to_float32_returns_tuples():
    assert ns.float16_to_float32([]) == ()
    assert ns.float16_to_float32((0x3C00,)) == (1.0,)


def test_fp16_buffers_must_be_unsigned_16_bit(config):
    config.CTYPES_FLOAT = ctypes.c_float
    with pytest.raises(TypeError, match="argument 2"):
        ns.float32_to_float16([1.0])
    with pytest.raises(TypeError, match="argument 1"):
        ns.float16_to_float32([0x3C00])


def test_a_failing_converter_is_an_error_not_zeros(monkeypatch):
    calls = []

    def failing(src, dst, n, exp_bits):
        calls.append((n, exp_bits))
        return -1

    monkeypatch.setattr(ns, "tessel_float_32_to_16", failing)
    monkeypatch.setattr(ns, "tessel_float_16_to_32", failing)
    with pytest.raises(AssertionError, match=r"\[BUG\] tessel_float_32_to_16 failed with status -1"):
        ns.float32_to_float16([1.0, 2.0])
    with pytest.raises(AssertionError, match="tessel_float_16_to_32 failed"):
        ns.float16_to_float32([0x3C00])
    assert calls == [(2, 5), (1, 5)]   # one native call per conversion, exponent width 5


@pytest.mark.parametrize("fn", [ns.float16_add, ns.float16_sub, ns.float16_mul, ns.float16_div])
def test_half_precision_arithmetic_is_not_provided(fn):
    with pytest.raises(NameError, match="tessel_fp16_"):
        fn(0x3C00, 0x3C00)
