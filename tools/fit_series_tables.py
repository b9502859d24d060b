"""Prints the series-fit coefficients the first generation's tables hold for the functions
whose coefficients are ours to choose (cpp/firstgen/ops/fitting_tables.cpp), and the
largest error of every entry as the NPU evaluates it.

Each list is the polynomial, in powers of x, with as many coefficients as the list holds,
of least largest error over the inputs the NPU gives that segment: every fp16 value from
the entry's first breakpoint to its last that the inner breakpoints put in the segment
(a minimax fit, solved as a linear programme on those inputs). The error is the bounds'
measure below; each input's bound may also carry an allowance for the 32-bit rounding of
the evaluation, a share of the sum of the terms' magnitudes, so that the fit avoids
polynomials whose terms cancel (of the allowances `ROUNDINGS`, the fit kept is the one
whose evaluation errs least). On the saturated tail of the MPW exp (from -32 to -6) the
list is the best constant, (min + max) / 2, padded with zeros: the function is flat there
to within 1.3e-3.

    python3 tools/fit_series_tables.py            the coefficients
    python3 tools/fit_series_tables.py --bounds   each entry's error per segment
    python3 tools/fit_series_tables.py --limits   the least error any polynomial of the
                                                  entry's length reaches on each segment
                                                  we fit, in exact arithmetic

The bounds are those of the tables as the NPU evaluates them (`segment_errors`): every
fp16 input of a segment's interval,
its segment chosen by the inner breakpoints, evaluated as the fit command does (each power
of x taken in doubles and rounded once to a 32-bit float, each term the 32-bit product of
its coefficient rounded to 32 bits and that power, the terms added in 32-bit floats in
order of the power: IEEE operations only, so the same bits on every CPU), against the
C library's function in doubles (`FUNCTIONS`); the error
is |fit - f| / max(|f|, 1) (relative above 1, absolute below; the exponential's floor is
1e-3, `FLOORS`), over the inputs whose value fp16 holds and whose powers float32 holds
(x^11 overflows above 3184: the spans of the 12-coefficient entries end below it). The
list lengths are the tables' own and fixed, and most breakpoints, so some segments (the
square root over [1, 1000] in 7 coefficients, the reciprocal square root) stay coarse:
`--limits` shows that no coefficients do better. The breakpoints `FITS` gives are the
tables' (the logarithm's inner ones and the tanh's ours: see LOG_SPAN and the tables).
The logarithm's two further fits, below and above its span (LOG_BELOW_SPAN,
LOG_ABOVE_SPAN), are ours whole: both variants write them beside the main fit and add the
three, so that log x holds from fp16's smallest subnormal to its largest value (the
compile refuses the NPU's logarithm all the same: no polynomial gives -inf at 0, NaN below
it or +inf at +inf). The functions with no zero inside their domain are fitted relative to
their value, so that their products, sums and ratios hold: the exponential as the fourth
root of e^x, which its commands square twice (`EXP_SPAN`), and the sigmoid 0 below -8,
where a fit of its own fourth root over [-18, -8] ("Sigmoid below", squared twice) is added
to it; held below their spans both give 0, as fp16's e^x and sigmoid are there.

Outside its span a fit gives the value at the span's end: the operators' fit commands ask
the library to hold the input inside the outer breakpoints (`use_limit` 1) for every entry
whose span leaves fp16 inputs out, and for the whole-range entries whose outer segment is
shorter than the entry (Relu's 0 below its span, Relu6's 6 above it: a zero coefficient
times an infinite input is NaN; Relu's span ends at +inf, which holding passes through);
Abs and PReLU's, from -65500 to 65500, take every input as it is. `npu_fit` holds them
likewise.
The end polynomials are fitted to their segments alone: carried on past the span, the NRE
exponential gave -15.8 at -20 and -12838 at -30 (exp: about 0), the NRE sigmoid -48056 at
20, the NRE tanh -7e9 at -100. Held, the NRE exponential below -10.35 gives 5.5e-5, the
sigmoid 0 below -32 and 0.99907 above 7 (NRE), the NRE tanh +-0.99999 beyond +-6.52; the
NRE exponential's span ends at 12, so that its last polynomial gives e^x up to 65504 and
an infinity above 11.09, as fp16 holds e^x. Inside the span holding changes no value.
"""
import math
import sys

import numpy as np

SCALE, ALPHA = 1.0507009873554804934193349852946, 1.6732632423543772848170429916717


def _libm(function):
    """`function` of Python's math module element by element: the C library's double, within
    a unit of its last place of the exact value on every CPU (numpy's vector exp, log and tanh
    differ from it and from each other in the last place as the CPU's features change), an
    overflow an infinity and a value outside the domain NaN."""
    def value(v):
        try:
            return function(v)
        except OverflowError:
            return math.inf
        except ValueError:
            return -math.inf if v == 0 else math.nan
    vectorized = np.vectorize(value, otypes=[np.float64])
    return lambda x: vectorized(np.asarray(x, np.float64))


def _sigmoid(v):
    if v >= 0:
        return 1 / (1 + math.exp(-v))
    e = math.exp(v)
    return e / (1 + e)


def _selu(v):
    return SCALE * v if v > 0 else SCALE * ALPHA * math.expm1(v)


# the functions the fits approximate, the references of their errors
FUNCTIONS = {"Sigmoid": _libm(_sigmoid), "Softmax": _libm(math.exp), "Exp": _libm(math.exp),
             "Tanh": _libm(math.tanh), "Relu": lambda x: np.maximum(x, 0), "Relu6": lambda x: np.clip(x, 0, 6),
             "Sqrt": np.sqrt, "Rsqrt": lambda x: 1 / np.sqrt(x), "Log": _libm(math.log), "Abs": np.abs,
             "Selu": _libm(_selu)}
# The logarithm beyond its fit's span: below e^-10 and above e^6 two more fits of their own
# (their input held inside their spans) carry it over every positive fp16 value, each the
# logarithm less its value at the span's end that meets the main fit (as fp16 gives that
# end): outside its span each gives 0, and the three fits summed give log x everywhere
LOG_BELOW_END = float(np.float16(math.exp(-10)))
LOG_ABOVE_END = float(np.float16(math.exp(6)))
FUNCTIONS["LogBelow"] = _libm(lambda v: math.log(v) - math.log(LOG_BELOW_END))
FUNCTIONS["LogAbove"] = _libm(lambda v: math.log(v) - math.log(LOG_ABOVE_END))
# A record with `squarings` s fits f(x) ** (1 / 2^s), which its operator's commands square s
# times after the fit (in fp16, in place): the exponential's records fit e^(x/4) over
# [-18, 11.5], where e^x goes from below half fp16's smallest subnormal (held below -18 the
# result is 0) to beyond its largest value (held above 11.5, an infinity), and two squarings
# give e^x within 0.34 % of its value everywhere: the fourth root spans a factor of 1600 where
# e^x spans 10^13, which the fit command's sums of 32-bit terms carry to its own precision,
# where a fit of e^x itself, held at its span's lower end, stayed at that end's value
# (3.2e-5 NRE, 0.00124 MPW) and was off by 170 % and more below -6.
EXP_SQUARINGS = 2
FUNCTIONS["Exp^(1/4)"] = _libm(lambda v: math.exp(v / 4))
# the sigmoid below -8, where its records are 0: its fourth root over [-18, -8], squared
# twice and added to the record's own fit (0 there; the tail's fit is 0 from -8 up)
FUNCTIONS["Sigmoid^(1/4)"] = _libm(lambda v: _sigmoid(v) ** 0.25)
# the function a record of a root is the root of, where its name is not that function's
ROOT_OF = {"Softmax": "Exp", "SigmoidBelow": "Sigmoid"}


def fitted_name(record):
    """The function a record's polynomials fit: its operator's, or that function's 2^s-th root
    for a record with `squarings` s."""
    squarings = record.get("squarings", 0)
    return record["name"] if not squarings else "%s^(1/%d)" % (ROOT_OF.get(record["name"], record["name"]),
                                                               2 ** squarings)


# the error measure's floor: |fit - f| / max(|f|, floor), relative error above the floor and
# absolute below it; the exponential's values span seven decades on a segment and its
# readers (the softmax's sums and divisions) need each one to its own precision, so its
# error is relative down to 1e-3 (a thousandth of the largest term of a softmax's sum);
# the logarithm's fits were made with the floor 0.6 (near log x = 0 an absolute error)
# the sigmoid and the roots are fitted relative to their values (a function with no zero in
# its domain, whose products, sums and ratios a model takes)
FLOORS = {"Exp": 1e-3, "Softmax": 1e-3, "Log": 0.6, "LogBelow": 0.6, "LogAbove": 0.6, "Exp^(1/4)": 1e-30,
          "Sigmoid": 1e-30, "Sigmoid^(1/4)": 1e-30}
# the element-wise tolerance the compiled functions are held to, ATOL + RTOL |want|
ATOL, RTOL = 1e-2, 2e-2


# the functions whose segments marked flat are 0: the sigmoid below -8 (below 3.4e-4, and
# x * sigmoid(x) below 2.7e-3), where a held value above 0 times |x| up to 65504 was 2.28 off
ZERO_FLAT = {"Sigmoid", "Sigmoid^(1/4)"}
FP16 = np.arange(65536, dtype=np.uint32).astype(np.uint16).view(np.float16)
FP16 = np.unique(FP16[np.isfinite(FP16)].astype(np.float64))
FLOAT32_MAX = float(np.finfo(np.float32).max)
# the rounding allowances tried, per unit of the terms' magnitudes; the fit kept is the one
# whose evaluation errs least
ROUNDINGS = (0.0, 2.0 ** -26, 2.0 ** -24, 4 * 2.0 ** -24)

# the logarithm's inner breakpoints (fp16 values, as the command receives them) share its
# error out among the three segments (0.042, 0.028, 0.034), where e^-1 and e^1 left 0.18 on
# (e^-10, e^-1)
LOG_SPAN = [math.exp(-10), 0.029998779296875, 3.0, math.exp(6)]
# the spans of the fits below and above it, from fp16's smallest subnormal to its largest
# value: below, six coefficients (the seventh's would pass float32's range over segments
# that end at 2^-18), above, eight (x^8 overflows float32 above 64500)
LOG_BELOW_SPAN = [2.0 ** -24, 2.0 ** -18, 2.0 ** -16, math.exp(-10)]
LOG_ABOVE_SPAN = [math.exp(6), 2500.0, 12000.0, 65504.0]
# The NPU softmax reads the exponential at each row less its maximum, at most 0: the MPW
# exponential's middle segment has the least error over [-6, 0] that keeps (0, 11] within
# 5% (the relative minimax over all of [-6, 11] is 3.9%, twice the 1.7% this leaves the softmax).
EXP_CAPPED = {1: (0.0, 0.05)}
# the exponential's span (fp16 values): below -18 e^x rounds to 0 in fp16, above 11.5 to +inf
EXP_SPAN = [-18.0, -6.0, 3.0, 11.5]
# (entry, its breakpoints, each segment's list length, the segments that are ours, those
# of them fitted by a constant, the segments held within a bound past a limit); the others
# are the tables' given lists
FITS = [
    ("mpw Softmax", "Exp", [-32.0, -6.0, 11.0, 500.0], (12, 12, 9), (0, 1), (0,), EXP_CAPPED),
    # the exponential itself within the element-wise tolerance over every fp16 input: the
    # MPW one's middle segment ends at 4 (over [-6, 11] it was 5% off), the NRE one's two
    # upper segments ours (the given ones were 1.23 times the tolerance at 4.99)
    # the exponential of both variants (and the NRE softmax's and the fused log-softmax's,
    # which read each row less its maximum; the logarithm of the latter's row sum turns the
    # exponential's relative error into an absolute one of every output): e^(x/4), squared
    # twice by the commands, relative to its value
    ("Exp", "Exp^(1/4)", EXP_SPAN, (12, 12, 12), (0, 1, 2), (), {}),
    # the sigmoid 0 below -8 (where the fit below adds it), and relative to its value above
    ("mpw Sigmoid", "Sigmoid", [-32.0, -8.0, 0.266111, 32.0], (12, 12, 12), (0, 1, 2), (0,), {}),
    ("nre Sigmoid", "Sigmoid", [-32.0, -8.0, 0.266111, 7.0], (12, 12, 11), (0, 1), (0,), {}),
    ("Sigmoid below", "Sigmoid^(1/4)", [-18.0, -12.0, -8.0, -8.0], (12, 12, 12), (0, 1, 2), (2,), {}),
    ("Tanh", "Tanh", [-6.52, -2.5, 2.5, 6.52], (9, 12, 9), (0, 1, 2), (), {}),
    ("mpw Sqrt", "Sqrt", [0.00001, 0.1, 1, 1000], (7, 7, 7), (0, 1, 2), (), {}),
    ("nre Sqrt", "Sqrt", [0.0001, 0.0106, 1.066, 100], (11, 11, 11), (0, 1, 2), (), {}),
    ("Rsqrt", "Rsqrt", [0.00001, 0.01, 1, 100000], (9, 9, 9), (0, 1, 2), (), {}),
    ("Log", "Log", LOG_SPAN, (12, 12, 12), (0, 1, 2), (), {}),
    ("Log below", "LogBelow", LOG_BELOW_SPAN, (6, 6, 6), (0, 1, 2), (), {}),
    ("Log above", "LogAbove", LOG_ABOVE_SPAN, (8, 8, 8), (0, 1, 2), (), {}),
]


def segment_inputs(span, k, name):
    """The fp16 inputs the NPU puts in segment k of an entry with breakpoints `span`, with
    the function's values there, over the inputs whose value fp16 holds."""
    x = FP16[(FP16 >= span[0]) & (FP16 <= span[3])]
    with np.errstate(over="ignore"):  # a bound past fp16 is its infinity
        inner = np.asarray(span[1:3], np.float64).astype(np.float16).astype(np.float32)
    x = x[np.clip(np.searchsorted(inner, x.astype(np.float32), side="right"), 0, 2) == k]
    with np.errstate(all="ignore"):
        y = FUNCTIONS[name](x)
    held = np.isfinite(y) & (np.abs(y) <= 65504)
    return x[held], y[held]


def floor_of(name):
    return FLOORS.get(name, 1.0)


def weights(name, x, y):
    """Each point's weight in the fit of `name`: 1 / max(|y|, floor)."""
    return 1 / np.maximum(np.abs(y), floor_of(name))


def minimax(x, y, n, w, rounding, capped=None):
    """The n coefficients, constant first, of least max |p - y| * w over the points x, each
    point's error counted with `rounding` times the sum of the terms' magnitudes, and that
    least error. `capped`, (a limit, the bound there), holds the points above the limit
    within that bound instead, leaving the least error to the others."""
    from scipy.optimize import linprog
    scale = float(np.max(np.abs(x)))
    powers = (x / scale)[:, None] ** np.arange(n)[None, :]  # in [-1, 1]: a well-scaled programme
    m = len(x)
    terms, slack = powers * w[:, None], np.abs(powers) * (rounding * w[:, None])
    least, fixed = np.ones(m), np.zeros(m)
    if capped is not None:
        above = x > capped[0]
        least[above], fixed[above] = 0.0, capped[1]
    eye = np.eye(n)
    # variables: the scaled coefficients d, their magnitudes s >= |d|, the bound t
    bounds_ub = np.vstack([np.hstack([terms, slack, -least[:, None]]), np.hstack([-terms, slack, -least[:, None]]),
                           np.hstack([eye, -eye, np.zeros((n, 1))]), np.hstack([-eye, -eye, np.zeros((n, 1))])])
    right = np.concatenate([w * y + fixed, -w * y + fixed, np.zeros(2 * n)])
    cost = np.zeros(2 * n + 1)
    cost[-1] = 1.0
    solved = linprog(cost, A_ub=bounds_ub, b_ub=right, bounds=[(None, None)] * n + [(0, None)] * (n + 1),
                     method="highs")
    if solved.status != 0:
        raise RuntimeError("the minimax programme failed: " + solved.message)
    return [float(d / scale ** i) for i, d in enumerate(solved.x[:n])], float(solved.x[-1])


def fit(name, span, k, n, flat=False, capped=None):
    if flat and name in ZERO_FLAT:
        return [0.0] * n
    if flat:
        xs = np.linspace(span[k], span[k + 1], 200001)
        ys = FUNCTIONS[name](xs)
        return [float((ys.min() + ys.max()) / 2)] + [0.0] * (n - 1)
    x, y = segment_inputs(span, k, name)
    fits = [minimax(x, y, n, weights(name, x, y), rounding, capped)[0] for rounding in ROUNDINGS]
    if capped is None:
        return min(fits, key=lambda coefficients: evaluated_error(name, coefficients, x, y))
    above = x > capped[0]

    def least(coefficients):  # the error left to the points below the limit, the others held
        if evaluated_error(name, coefficients, x[above], y[above]) > capped[1] * 1.001:
            return math.inf
        return evaluated_error(name, coefficients, x[~above], y[~above])
    return min(fits, key=least)


def evaluated_error(name, coefficients, x, y):
    """The largest error of the polynomial at x as the NPU evaluates it, against y."""
    record = {"name": name, "span": [-np.inf, np.inf, np.inf, np.inf], "para_len": len(coefficients),
              "p_value0": coefficients, "p_value1": [], "p_value2": []}
    got = npu_fit(record, x)[0].astype(np.float64)
    return float(np.max(np.abs(got - y) * weights(name, x, y)))


WHOLE_RANGE = 65500.0  # the outer breakpoints of an entry over every fp16 input, as the tables write them


def holds_inside_span(record):
    """Whether the fit command of `record` holds its input inside the outer breakpoints
    (`use_limit` 1): every entry whose span leaves inputs out, and a whole-range entry whose
    outer segment leaves a power out (its zero coefficient times an infinite input is NaN:
    Relu below 0, Relu6 above 6)."""
    span = [float(v) for v in record["span"]]
    if not (span[0] <= -WHOLE_RANGE and span[3] >= WHOLE_RANGE):
        return True
    rank = record["para_len"]
    return len(record["p_value0"]) < rank or len(record["p_value2"]) < rank


def npu_fit(record, x):
    """The fit command's value of `record` at the inputs `x`, as the NPU computes it."""
    with np.errstate(over="ignore"):  # a bound past fp16 is its infinity
        span = np.asarray(record["span"], np.float64).astype(np.float16).astype(np.float32)
    x = np.asarray(x, np.float32)
    if holds_inside_span(record):
        x = np.clip(x, span[0], span[3])
    segment = np.clip(np.searchsorted(span[1:3], x, side="right"), 0, 2)
    rank = record["para_len"]
    table = np.zeros((3, 12), np.float32)
    for k in range(3):
        values = record["p_value%d" % k][:rank]
        table[k, :len(values)] = values
    return series_sum(table[segment, :rank], x), segment


def npu_value(record, x):
    """The value the operator's commands give of `record` at the float32 inputs `x`: the fit
    command's, rounded to fp16, then squared `squarings` times (each product of two fp16
    values in float32, rounded to fp16), as float32."""
    with np.errstate(all="ignore"):
        y = npu_fit(record, x)[0].astype(np.float16)
        for _ in range(record.get("squarings", 0)):
            y = (y.astype(np.float32) * y.astype(np.float32)).astype(np.float16)
    return y.astype(np.float32)


def series_powers(x, rank):
    """x^0 ... x^(rank-1) of the float32 inputs `x`, a column each, as the fit command takes
    them: each power by double-precision multiplications of x, rounded once to float32 (a
    power past float32's range is an infinity). IEEE multiplications give these bits on
    every CPU; a library's float32 power does not (numpy's AVX-512 one errs by a unit in
    10,263 of the 68,556 (x, k) pairs of the MPW exponential's last segment)."""
    x64 = np.asarray(x, np.float32).astype(np.float64)
    powers = np.empty((len(x64), rank), np.float32)
    power = np.ones_like(x64)
    with np.errstate(all="ignore"):
        for k in range(rank):
            powers[:, k] = power
            power = power * x64
    return powers


def series_sum(coefficients, x):
    """The fit command's sum at the float32 inputs `x`, one row of float32 coefficients each:
    each term a float32 product of a coefficient and its power, added in float32 in order
    of the power, constant first (a zero coefficient times an infinite power is NaN)."""
    powers = series_powers(x, coefficients.shape[1])
    total = np.zeros(len(powers), np.float32)
    with np.errstate(all="ignore"):
        for k in range(coefficients.shape[1]):
            total = total + coefficients[:, k] * powers[:, k]
    return total


def segment_errors(record):
    """The largest error |fit - f| / max(|f|, floor) in each segment of `record`, over the fp16
    inputs from its first breakpoint to its last whose value fp16 holds and whose powers
    float32 holds (None for a segment without such an input)."""
    span = [float(v) for v in record["span"]]
    x = FP16[(FP16 >= span[0]) & (FP16 <= span[3])]
    name = fitted_name(record)
    with np.errstate(all="ignore"):
        want = FUNCTIONS[name](x)
    held = np.isfinite(want) & (np.abs(want) <= 65504) & (np.abs(x) ** (record["para_len"] - 1) <= FLOAT32_MAX)
    x, want = x[held], want[held]
    got, segment = npu_fit(record, x)
    error = np.abs(got.astype(np.float64) - want) / np.maximum(np.abs(want), floor_of(name))
    return [float(error[segment == k].max()) if (segment == k).any() else None for k in range(3)]


def segment_relative_errors(record):
    """The largest error |fit - f| / |f| in each segment of `record`, over every fp16 input
    whose value fp16 holds, those outside the span included (the fit command holds them at
    its ends), each in the segment its input falls in (infinite where the fit is not 0 at a
    zero of f; None for a segment without an input). Beside segment_errors' measure, whose
    floor makes it an absolute error below it, this one bounds the error in proportion to the
    function's own value: the sigmoid's segment below -8 is 0, so its error there is the
    sigmoid itself, however far below -8, where the floor's measure allowed 3.3e-4 at every
    input (times |x| in x * sigmoid(x), 21.8 at -65504)."""
    with np.errstate(all="ignore"):
        want = FUNCTIONS[fitted_name(record)](FP16)
    held = np.isfinite(want) & (np.abs(want) <= 65504)
    x, want = FP16[held], want[held]
    got, segment = npu_fit(record, x)
    got = got.astype(np.float64)
    with np.errstate(all="ignore"):
        error = np.where(got == want, 0.0, np.abs(got - want) / np.abs(want))
    error = np.where(np.isnan(error), np.inf, error)
    return [float(error[segment == k].max()) if (segment == k).any() else None for k in range(3)]


def tables():
    from npu_compiler.d100.ops import OpsMaclaurinSeries
    return {"mpw": OpsMaclaurinSeries.mpw_fitting_params, "nre": OpsMaclaurinSeries.nre_fitting_params,
            "both": OpsMaclaurinSeries.log_outer_fitting_params, "below": OpsMaclaurinSeries.sigmoid_below_fitting_params}


def print_bounds():
    print(f"{'variant':7s} {'entry':8s} {'segment 0':>10s} {'segment 1':>10s} {'segment 2':>10s}  span")
    for variant, table in tables().items():
        for record in table:
            errors = ["%10.3g" % e if e is not None else "%10s" % "-" for e in segment_errors(record)]
            print(f"{variant:7s} {record['name']:8s} {' '.join(errors)}  {record['span']}")


def print_limits():
    for label, name, span, lengths, ours, flat, capped in FITS:
        limits = [minimax(x, y, lengths[k], weights(name, x, y), 0.0, capped.get(k))[1]
                  for k in ours if k not in flat for x, y in [segment_inputs(span, k, name)]]
        print(f"{label:16s} " + " ".join("%10.3g" % e for e in limits))


def print_coefficients():
    for label, name, span, lengths, ours, flat, capped in FITS:
        for k in ours:
            print(f"// {label} p_value{k}: [{span[k]!r}, {span[k + 1]!r}]")
            coefficients = fit(name, span, k, lengths[k], k in flat, capped.get(k))
            print("{" + ", ".join(repr(c + 0.0) for c in coefficients) + "}")


if __name__ == "__main__":
    {"--bounds": print_bounds, "--limits": print_limits}.get(sys.argv[1] if len(sys.argv) > 1 else "",
                                                             print_coefficients)()
