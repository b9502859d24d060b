"""Prints the series-fit coefficients the first generation's tables hold for the functions
whose coefficients are ours to choose (cpp/firstgen/ops/fitting_tables.cpp).

Each list is the polynomial, in powers of x, with as many coefficients as the list holds,
that fits the function by least squares of the relative error (weights 1 / max(|f|, 1e-3))
at 4000 Chebyshev points of its interval. On the
saturated tails of exp and tanh (out to +-10000) the list is the best constant,
(min + max) / 2, padded with zeros: the function is flat there to within 1.3e-3.

    python3 tools/fit_series_tables.py
"""
import math

import numpy as np
from numpy.polynomial import Chebyshev, Polynomial

SCALE, ALPHA = 1.0507009873554804934193349852946, 1.6732632423543772848170429916717


def selu(x):
    return np.where(x > 0, SCALE * x, SCALE * ALPHA * (np.exp(x) - 1.0))


def fit(f, a, b, n, flat=False):
    if flat:
        xs = np.linspace(a, b, 200001)
        ys = f(xs)
        return [float((ys.min() + ys.max()) / 2)] + [0.0] * (n - 1)
    k = np.arange(4000)
    xs = (a + b) / 2 + (b - a) / 2 * np.cos(np.pi * (k + 0.5) / 4000)
    ys = f(xs)
    cheb = Chebyshev.fit(xs, ys, n - 1, domain=[a, b], w=1 / np.maximum(np.abs(ys), 1e-3))
    coef = list(cheb.convert(kind=Polynomial).coef)
    return [float(c) for c in coef] + [0.0] * (n - len(coef))


FITS = [
    ("mpw Softmax/Exp p_value0", np.exp, -10000.0, -6.0, 12, True),
    ("mpw Softmax/Exp p_value1", np.exp, -6.0, 11.0, 12),
    ("mpw Tanh p_value0", np.tanh, -10000.0, -6.0, 12, True),
    ("mpw Tanh p_value1", np.tanh, -6.0, 6.0, 12),
    ("mpw Tanh p_value2", np.tanh, 6.0, 10000.0, 12, True),
    ("nre Tanh p_value0", np.tanh, -6.52, -2.5, 9),
    ("nre Tanh p_value1", np.tanh, -2.5, 2.5, 12),
    ("nre Tanh p_value2", np.tanh, 2.5, 6.52, 9),
    ("mpw Sqrt p_value0", np.sqrt, 0.00001, 0.1, 7),
    ("mpw Sqrt p_value1", np.sqrt, 0.1, 1.0, 7),
    ("mpw Sqrt p_value2", np.sqrt, 1.0, 1000.0, 7),
    ("nre Sqrt p_value0", np.sqrt, 0.0001, 0.0106, 11),
    ("nre Sqrt p_value1", np.sqrt, 0.0106, 1.066, 11),
    ("nre Sqrt p_value2", np.sqrt, 1.066, 100.0, 11),
    ("Rsqrt p_value0", lambda x: 1 / np.sqrt(x), 0.00001, 0.01, 9),
    ("Rsqrt p_value1", lambda x: 1 / np.sqrt(x), 0.01, 1.0, 9),
    ("Rsqrt p_value2", lambda x: 1 / np.sqrt(x), 1.0, 100000.0, 9),
    ("Log p_value0", np.log, math.exp(-10), math.exp(-1), 12),
    ("Log p_value1", np.log, math.exp(-1), math.exp(1), 12),
    ("Log p_value2", np.log, math.exp(1), math.exp(6), 12),
    ("Selu p_value0", selu, -10.0, -5.0, 9),
    ("Selu p_value1", selu, -5.0, 0.0, 9),
]

if __name__ == "__main__":
    for name, f, a, b, n, *flat in FITS:
        print(f"// {name}: [{a!r}, {b!r}]")
        print("{" + ", ".join(repr(c) for c in fit(f, a, b, n, *flat)) + "}")
