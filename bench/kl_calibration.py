"""KL calibration of a MobileNet-v1-shaped model's layer outputs over 100 samples.

The stand-in: the 27 convolution outputs of MobileNet-v1 at 224x224 (ReLU6-like values,
with the sizes of the real layers) and the 1000 logits, each seen at 100 calibration samples
(a pool of distinct arrays per layer, cycled, so that drawing random numbers is not timed).
Every layer gets one calibrator with the defaults (16 bits, 70000 bins), fed in two passes
(range, then histogram) and searched once.

Timed, in one run, over the same data:
  * the compiler's entry: `KLCalibrate.record` (both passes) and `KLCalibrate.calibrate`
    of graphdef_qsearch (C++ core);
  * the same steps in numpy/SciPy: min/max, `numpy.histogram` over the symmetric range,
    `numpy.convolve` smoothing, the candidate distributions and `scipy.stats.entropy`
    over the same windows, with the same bin-to-threshold mapping.
The thresholds of both are compared.

Run: python bench/kl_calibration.py [samples]
"""
import sys
import time

import numpy as np
import scipy.stats

SAMPLES = int(sys.argv[1]) if len(sys.argv) > 1 else 100
POOL = 4
BITS, NUM_BINS = 16, 70000

# (height, width, channels) of each layer output of MobileNet-v1 at 224x224
LAYERS = [(112, 112, 32), (112, 112, 32), (112, 112, 64), (56, 56, 64), (56, 56, 128), (56, 56, 128),
          (56, 56, 128), (28, 28, 128), (28, 28, 256), (28, 28, 256), (28, 28, 256), (14, 14, 256),
          (14, 14, 512)] + [(14, 14, 512)] * 10 + [(7, 7, 512), (7, 7, 1024), (7, 7, 1024), (7, 7, 1024),
                                                    (1, 1, 1000)]


def layer_pool(rng):
    pools = []
    for k, (h, w, c) in enumerate(LAYERS):
        scale = 1.0 + 0.2 * k
        arrays = []
        for _ in range(POOL):
            a = rng.standard_normal((1, h, w, c)).astype(np.float32) * scale
            arrays.append(a if k == len(LAYERS) - 1 else np.clip(a, 0, 6 * scale))
        pools.append(arrays)
    return pools


# ---- the same steps in numpy/SciPy --------------------------------------------------------------

def quantize(ref, levels):
    size = ref.size
    piece = size // levels
    out = np.zeros(size)
    for start in (0, (size // piece) * piece):
        end = (size // piece) * piece if start == 0 else size
        if end <= start:
            continue
        blocks = ref[start:end].reshape(-1, min(piece, end - start))
        pos = (blocks > 0).sum(1)
        val = np.where(pos > 0, blocks.sum(1) / np.maximum(pos, 1), 0.0)
        out[start:end] = np.where(blocks > 0, val[:, None], 0.0).ravel()
    return out


def spread(part):
    positive = part > 0
    value = part.sum() / positive.sum() if positive.any() else 0.0
    return np.where(positive, value, 0.0)


def divergence(P, j, i, levels):
    n = (i - j) // levels
    ref = P[j:i].copy()
    ref[0] += P[:j].sum()
    ref[-1] += P[i:].sum()
    mid = quantize(ref, levels)[n:(i - j) - n]
    cand = np.concatenate([spread(P[:j + n]), mid, spread(P[i - n:])])
    return scipy.stats.entropy(P, cand)


def numpy_calibrate(arrays, bits=BITS, num_bins=NUM_BINS):
    lo = min(float(a.min()) for a in arrays)
    hi = max(float(a.max()) for a in arrays)
    m = max(abs(lo), abs(hi))
    hist = 0
    for a in arrays:
        hist = np.histogram(a, num_bins, (-m, m))[0] + hist
    P = np.convolve(hist, np.ones(512) / 512, mode="same")
    levels = 2 ** bits - 1
    if num_bins >= 2 * levels:
        grid, lev = list(range(levels, num_bins + 1, levels)), (lambda j, i: levels)
    else:
        k = min(128, num_bins)
        grid, lev = [t * num_bins // k for t in range(1, k + 1)], (lambda j, i: i - j)
    best = min((divergence(P, 0, i, lev(0, i)), i) for i in grid)
    max_bin = best[1]
    lower = [0] + [j for j in grid if j < max_bin]
    min_bin = min((divergence(P, j, max_bin, lev(j, max_bin)), j) for j in lower)[1]

    def value(b):
        return 0.0 if m == 0 else min(max(-m + 2 * m * b / num_bins, lo), hi)
    a, b = abs(value(min_bin)), abs(value(max_bin))
    return b if b > a else a


def main():
    from npu_compiler.v120.graphdef_qsearch import KLCalibrate
    pools = layer_pool(np.random.default_rng(0))
    feeds = [[pool[s % POOL] for s in range(SAMPLES)] for pool in pools]
    elements = sum(a.size for pool in pools for a in pool[:1]) * SAMPLES

    t0 = time.perf_counter()
    ours = []
    for arrays in feeds:
        c = KLCalibrate(BITS, NUM_BINS)
        for a in arrays:
            c.record(a, 0)
        for a in arrays:
            c.record(a, 1)
        ours.append(c.calibrate())
    t_cpp = time.perf_counter() - t0

    t0 = time.perf_counter()
    reference = [numpy_calibrate(arrays) for arrays in feeds]
    t_np = time.perf_counter() - t0

    agree = sum(abs(a - b) <= 1e-6 * max(abs(b), 1e-30) for a, b in zip(ours, reference))
    print("KL calibration, %d layers, %d samples, %.1f M values per pass, %d bins, %d bits"
          % (len(LAYERS), SAMPLES, elements / 1e6, NUM_BINS, BITS))
    print("  graphdef_qsearch (C++)  %8.2f s" % t_cpp)
    print("  numpy/SciPy             %8.2f s" % t_np)
    print("  ratio numpy / C++       %8.1f x" % (t_np / t_cpp))
    print("  thresholds agreeing     %d of %d" % (agree, len(ours)))
    for k in range(len(ours)):
        if abs(ours[k] - reference[k]) > 1e-6 * max(abs(reference[k]), 1e-30):
            print("    layer %d: %.6g against %.6g" % (k, ours[k], reference[k]))


if __name__ == "__main__":
    main()
