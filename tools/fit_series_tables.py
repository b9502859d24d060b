"""Prints the series-fit coefficients the first generation's tables hold for the functions
whose coefficients are ours to choose (cpp/firstgen/ops/fitting_tables.cpp).

Each list is the polynomial, in powers of x, with as many coefficients as the list holds,
that fits the function by least squares of the relative error (weights 1 / max(|f|, 1e-3))
at 4000 Chebyshev points of its interval. On the
saturated tails of exp and tanh (out to +-10000) the list is the best constant,
(min + max) / 2, padded with zeros: the function is flat there to within 1.3e-3.

    python3 tools/fit_series_tables.py            the coefficients
    python3 tools/fit_series_tables.py --bounds   each entry's error per segment

The bounds are those of the tables as the NPU evaluates them (`segment_errors`): every
fp16 input of a segment's interval (held inside the outer breakpoints for Softmax),
its segment chosen by the inner breakpoints, the powers and the sum in 32-bit floats
with the coefficients rounded to them, against numpy's function in doubles; the error
is |fit - f| / max(|f|, 1) (relative above 1, absolute below), over the inputs whose
value fp16 holds.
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

FUNCTIONS = {"Sigmoid": lambda x: 1 / (1 + np.exp(-x)), "Softmax": np.exp, "Exp": np.exp, "Tanh": np.tanh,
             "Relu": lambda x: np.maximum(x, 0), "Relu6": lambda x: np.clip(x, 0, 6), "Sqrt": np.sqrt,
             "Rsqrt": lambda x: 1 / np.sqrt(x), "Log": np.log, "Abs": np.abs, "Selu": selu}
FP16 = np.arange(65536, dtype=np.uint32).astype(np.uint16).view(np.float16)
FP16 = np.unique(FP16[np.isfinite(FP16)].astype(np.float64))


def npu_fit(record, x):
    """The fit command's value of `record` at the inputs `x`, as the NPU computes it."""
    with np.errstate(over="ignore"):  # a bound past fp16 is its infinity
        span = np.asarray(record["span"], np.float64).astype(np.float16).astype(np.float32)
    x = np.asarray(x, np.float32)
    if record["name"] == "Softmax":
        x = np.clip(x, span[0], span[3])
    segment = np.clip(np.searchsorted(span[1:3], x, side="right"), 0, 2)
    rank = record["para_len"]
    table = np.zeros((3, 12), np.float32)
    for k in range(3):
        values = record["p_value%d" % k][:rank]
        table[k, :len(values)] = values
    with np.errstate(all="ignore"):
        powers = x[:, None] ** np.arange(rank, dtype=np.float32)[None, :]
        return np.sum(table[segment, :rank] * powers, axis=1, dtype=np.float32), segment


def segment_errors(record):
    """The largest error |fit - f| / max(|f|, 1) in each segment of `record`, over the fp16
    inputs from its first breakpoint to its last whose value fp16 holds (None for a
    segment without such an input)."""
    span = [float(v) for v in record["span"]]
    x = FP16[(FP16 >= span[0]) & (FP16 <= span[3])]
    with np.errstate(all="ignore"):
        want = FUNCTIONS[record["name"]](x)
    held = np.isfinite(want) & (np.abs(want) <= 65504)
    x, want = x[held], want[held]
    got, segment = npu_fit(record, x)
    error = np.abs(got.astype(np.float64) - want) / np.maximum(np.abs(want), 1.0)
    return [float(error[segment == k].max()) if (segment == k).any() else None for k in range(3)]


def tables():
    from npu_compiler.d100.ops import OpsMaclaurinSeries
    return {"mpw": OpsMaclaurinSeries.mpw_fitting_params, "nre": OpsMaclaurinSeries.nre_fitting_params}


def print_bounds():
    print(f"{'variant':7s} {'entry':8s} {'segment 0':>10s} {'segment 1':>10s} {'segment 2':>10s}  span")
    for variant, table in tables().items():
        for record in table:
            errors = ["%10.3g" % e if e is not None else "%10s" % "-" for e in segment_errors(record)]
            print(f"{variant:7s} {record['name']:8s} {' '.join(errors)}  {record['span']}")


if __name__ == "__main__" and "--bounds" in __import__("sys").argv:
    print_bounds()
elif __name__ == "__main__":
    for name, f, a, b, n, *flat in FITS:
        print(f"// {name}: [{a!r}, {b!r}]")
        print("{" + ", ".join(repr(c) for c in fit(f, a, b, n, *flat)) + "}")
