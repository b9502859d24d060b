"""The first generation's Pow on the NPU fits x ** p by three polynomials of degree 11 for
every distinct exponent value p (the least-squares fit over 40,000 and more sample points
a value). A Pow exponent of 3,000 distinct values is fitted once a value: the fit solves
the normal equations in a Chebyshev basis of each segment, whose factor and sample powers
are made once per class of exponent (whole, fractional, negative). Prints milliseconds per
exponent for 3,000 fractional and 3,000 negative values and the whole values from -40 to
40 that a polynomial does not hold exactly, and the same fits by numpy.polyfit (the
direct least-squares solve) on 20 of them, with the ratio.

    python bench/pow_exponent_fits.py [values]
"""
import sys
import time

import numpy as np

import npu_compiler.d100.ops as ops


def numpy_fit(p):
    whole = np.ceil(p) == p
    span = [-200, -2, 2, 200] if whole else [1e-6 if p < 0 else 0, 1, 20, 1000]
    steps = [0.1, 1e-4, 0.1] if whole else [1e-4, 1e-3, 0.1]
    for s in range(3):
        x = np.arange(span[s], span[s + 1], steps[s])
        if whole and p < 0:
            x = x[np.abs(x) >= steps[s] / 2]
        np.polyfit(x, np.power(x, p), 11)


def per_exponent(fit, values):
    start = time.perf_counter()
    for p in values:
        fit(float(p))
    return (time.perf_counter() - start) / len(values) * 1e3


def main(count=3000):
    rng = np.random.RandomState(1)
    classes = {
        "whole (-40 .. 40)": [v for v in range(-40, 41) if not 0 <= v < 12],
        "fractional (0 .. 8)": np.round(rng.uniform(0, 8, count), 4),
        "negative fractional": -np.round(rng.uniform(0.01, 4, count), 4),
    }
    pow_para = ops.OpsPow("p", {})._gen_maclaurin_para
    print(f"{'exponents':24s} {'ms/exponent':>12s} {'numpy ms':>10s} {'ratio':>7s}")
    for name, values in classes.items():
        ours = per_exponent(pow_para, values)
        theirs = per_exponent(numpy_fit, values[:20])
        print(f"{name:24s} {ours:12.3f} {theirs:10.2f} {theirs / ours:7.0f}")


if __name__ == "__main__":
    main(*map(int, sys.argv[1:]))
