import math

import numpy as np
import pytest


def fed(qs, arrays, bits=16, num_bins=70000):
    c = qs.KLCalibrate(bits, num_bins)
    for a in arrays:
        c.record(a, 0)
    for a in arrays:
        c.record(a, 1)
    return c


def test_new_calibrator(qs):
    c = qs.KLCalibrate(16)
    assert (c.max_, c.min_, c.num_bins, c.num_quantized_bins, c.epoch_num) == (-math.inf, math.inf, 70000, 65535, 0)
    assert np.ndim(c.hist_) == 0 and c.hist_ == 0
    assert qs.KLCalibrate(8, 1000).num_quantized_bins == 255


def test_two_passes_and_the_histogram(qs):
    c = qs.KLCalibrate(16)
    a, b = np.array([-3, 1, 0.25], np.float32), np.array([[-0.5, 2]], np.float32)
    c.record(a)
    c.record(b, 0)
    assert (c.min_, c.max_, c.epoch_num) == (-3, 2, 1)
    c.record(a, 1)
    assert c.epoch_num == 2
    assert np.array_equal(c.hist_, np.histogram(a, 70000, (-3, 3))[0]) and c.hist_[0] == 1
    c.record(np.array([3.0, -3.0, 3.5, -4, np.nan]), 1)  # the range's ends counted, beyond and NaN not
    assert c.hist_[-1] == 1 and c.hist_[0] == 2 and c.hist_.sum() == 5 and c.hist_.dtype == np.int64


def test_histogram_agrees_with_numpy(qs):
    rng = np.random.RandomState(3)
    data = [rng.randn(5000).astype(np.float32) for _ in range(3)] + [rng.uniform(-1, 1, 700)]
    c = fed(qs, data, num_bins=997)
    m = max(abs(float(c.min_)), abs(float(c.max_)))
    expected = sum(np.histogram(d, 997, (-m, m))[0] for d in data)
    assert np.abs(c.hist_ - expected).sum() <= 2  # a value on an edge may fall either side by rounding
    assert c.hist_.sum() == sum(d.size for d in data)


def test_pass_indices(qs, capsys):
    c = qs.KLCalibrate(16)
    c.record(np.ones(3), 2)
    assert capsys.readouterr().out == "epoch_index set failure\n" and c.epoch_num == 3
    assert c.min_ == math.inf and np.ndim(c.hist_) == 0
    d = qs.KLCalibrate(16)
    d.record(np.ones(3), -1)
    assert capsys.readouterr().out == "epoch_index set failure\n" and d.epoch_num == 0


def test_calibrate_needs_two_passes(qs):
    c = qs.KLCalibrate(16)
    with pytest.raises(ValueError, match="^kl calibrate must traverse 2 times$"):
        c.calibrate()
    c.record(np.ones(3))
    with pytest.raises(ValueError, match="^kl calibrate must traverse 2 times$"):
        c.calibrate()
    with pytest.raises(ValueError):  # pass 1 before pass 0: no finite range
        qs.KLCalibrate(16).record(np.ones(3), 1)
    with pytest.raises(ValueError):
        qs.KLCalibrate(16).record(np.zeros(0, np.float32), 0)


def test_nan_values(qs):
    c = qs.KLCalibrate(16, 100)
    c.record(np.array([-1.0, 1.0]))
    c.record(np.array([np.nan, 50.0]))  # NaN extremes leave the range as it was
    assert (c.min_, c.max_) == (-1, 1)


def test_zero_tensor_has_a_defined_threshold(qs):
    c = fed(qs, [np.zeros((2, 3), np.float32)] * 2)
    assert c.hist_[35000] == 12 and c.hist_.sum() == 12
    assert c.calibrate() == 0.0 and qs.get_bits_Q(c.calibrate(), 16) == 15


RNG = np.random.RandomState(7)
GAUSS = [RNG.randn(20000).astype(np.float32) for _ in range(5)]
LAPLACE = [RNG.laplace(size=20000).astype(np.float32) for _ in range(5)]
UNIFORM = [RNG.uniform(-2, 2, 20000).astype(np.float32) for _ in range(5)]
RELU = [np.maximum(RNG.randn(20000), 0).astype(np.float32) for _ in range(5)]
OUTLIER = GAUSS[:4] + [np.concatenate([GAUSS[4], [40.0]]).astype(np.float32)]


@pytest.mark.parametrize("data, bits, low, high", [
    # (fraction of the largest magnitude the threshold falls in)
    (UNIFORM, 8, 0.99, 1.0),     # nothing to clip
    (UNIFORM, 16, 0.99, 1.0),
    (GAUSS, 8, 0.8, 0.99),       # the thin tail is clipped at 8 bits
    (LAPLACE, 8, 0.5, 0.9),      # a heavy tail more so
    (LAPLACE, 16, 0.9, 1.0),     # 16 bits clip little, if at all
    (OUTLIER, 8, 0.05, 0.2),     # one far value is not worth 8-bit levels
    (RELU, 8, 0.4, 0.9),         # one-sided data: the threshold follows the positive side
])
def test_threshold_of_known_distributions(qs, data, bits, low, high):
    c = fed(qs, data, bits)
    m = max(float(np.abs(d).max()) for d in data)
    t = c.calibrate()
    assert low * m <= t <= high * m
    assert t <= max(abs(c.min_), abs(c.max_))
    assert c.calibrate() == t  # the search changes nothing


def test_default_search_has_more_than_one_window(qs):
    """70000 bins hold a single window of 65535 levels; the search steps over a grid instead."""
    c = fed(qs, LAPLACE)
    lower, upper = c._window()
    grid = [k * 70000 // 128 for k in range(129)]
    assert upper < 70000 - 512 and upper in grid and lower in grid and lower < upper
    eight = fed(qs, LAPLACE, 8)
    lower, upper = eight._window()
    assert upper % 255 == 0 and lower % 255 == 0 and lower > 0
