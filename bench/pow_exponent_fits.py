"""The first generation's Pow on the NPU plans, for every distinct exponent value p, the fit
commands whose outputs added give x ** p over every fp16 base: for a fractional p, octave
segments each as wide as a tenth of the element-wise tolerance allows, each polynomial a
weighted least-squares fit at 200 Chebyshev nodes checked on every fp16 base of its
segment. A whole p from 0 to 11 is the monomial itself. Prints milliseconds per exponent
for fractional values in (0, 12) and for the whole ones, each planned once (the plans are
kept by value).

    python bench/pow_exponent_fits.py [values]
"""
import sys
import time

import numpy as np

import npu_compiler.d100.ops as ops


def per_exponent(fit, values):
    start = time.perf_counter()
    for p in values:
        fit(float(p))
    return (time.perf_counter() - start) / len(values) * 1e3


def main(count=200):
    rng = np.random.RandomState(1)
    classes = {
        "whole (0 .. 11)": list(range(12)),
        "fractional (0 .. 1)": np.round(rng.uniform(0.01, 1, count), 4),
        "fractional (1 .. 12)": np.round(rng.uniform(1, 11.99, count), 4),
    }
    pow_para = ops.OpsPow("p", {})._gen_maclaurin_para
    print(f"{'exponents':24s} {'ms/exponent':>12s}")
    for name, values in classes.items():
        print(f"{name:24s} {per_exponent(pow_para, values):12.3f}")


if __name__ == "__main__":
    main(*map(int, sys.argv[1:]))
