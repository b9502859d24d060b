"""Every function the first generation fits, over every fp16 input, under every setting.

The functions are those the fit tables hold records of (a record's name is the TensorFlow
operation it computes; the logarithm's fits below and above its span are the logarithm's),
the fused LogSoftmax record (a LogSoftmax of rows [x, 0]) and the powers of Pow's computed
fits, so a record added to a table is measured here as it lands. Each is compiled as
`out = f(x)` over all 65,536 fp16 codes (every finite value, both zeros, both infinities,
NaNs and the subnormals), under every NPU_UNIT x NRE x ACT_FUNC_USE_NPU setting, run on the
emulator with strict memory and held element by element against TensorFlow's own value
rounded to fp16: NaN where TensorFlow gives NaN, the same infinity where it gives one. A
function with no zero inside its domain (the exponential, the softmax's exponentials, the
sigmoid, the square root and its reciprocal, a power of a positive base) is held to
|got - want| <= 2e-2 |want| + 2^-24, so that where TensorFlow's value underflows the image
gives 0 or the same subnormal; then its product with x, its sum over a row of 2 to 4,096
elements with one winner and its ratio to that sum (computed from the image's elements)
hold the element-wise tolerance of the differential check, 1e-2 + 2e-2 |want|, which the
other functions are held to. A setting whose fit cannot hold its bound is refused in one
line naming the node, the function, its span and the way round. Images alike under two
settings are run once."""
import hashlib
import inspect
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools")))

ATOL, RTOL = 1e-2, 2e-2  # tools/differential_tf.py's element-wise tolerance for d100
RELATIVE, FLOOR = 2e-2, 2.0 ** -24  # the bound of a function with no zero inside its domain
SETTINGS = [(unit, nre, on_npu) for unit in ("NPU16", "NPU32", "NPU64") for nre in (True, False)
            for on_npu in (True, False)]
SETTING_IDS = ["%s-%s-%s" % (unit, "NRE" if nre else "MPW", "npu_act" if on_npu else "mcu_act")
               for unit, nre, on_npu in SETTINGS]
# the fits a record's name does not itself name: the logarithm's below and above its span
PART_OF = {"LogBelow": "Log", "LogAbove": "Log"}


def fitted_functions():
    """The TensorFlow operations the fit tables hold a record of, sorted."""
    from npu_compiler.d100.ops import OpsMaclaurinSeries
    names = set()
    for table in (OpsMaclaurinSeries.mpw_fitting_params, OpsMaclaurinSeries.nre_fitting_params,
                  OpsMaclaurinSeries.log_outer_fitting_params):
        names.update(PART_OF.get(record["name"], record["name"]) for record in table)
    return sorted(names)


# the exponents of Pow's computed fits measured: whole ones (the monomial) and fractional ones
# (the power's addends)
POWERS = ["Pow:2.0", "Pow:3.0", "Pow:0.5", "Pow:1.5", "Pow:3.5"]
# each fitted function, the fused log-softmax, the powers, and x * sigmoid(x) compiled as one
# model (the product that carries the sigmoid's tail)
CASES = fitted_functions() + ["LogSoftmax"] + POWERS + ["Sigmoid*x"]
# the functions with no zero inside their domain (a power's where its base is positive)
NO_ZERO = {"Exp", "Softmax", "Sigmoid", "Sqrt", "Rsqrt", "Reciprocal", "Pow"}
ROW_LENGTHS = (2, 16, 256, 4096)
WINNER = 1.0  # the winner's input in each row of the sums


def every_code():
    """All 65,536 fp16 codes as float32, in rows of 1024."""
    return np.arange(0x10000, dtype=np.uint32).astype(np.uint16).view(np.float16).astype(np.float32).reshape(64, 1024)


def apply(tf, case, x):
    """The case's TensorFlow graph on `x`: the operation the record names, its one input
    taken as the registry names it (a Softmax over the rows [x, 0], so that every code is
    read less its row's maximum, as any softmax reads its inputs)."""
    name = case.split("*")[0].split(":")[0]
    op = getattr(tf.raw_ops, name)
    argument = next(iter(inspect.signature(op).parameters))
    if name == "Pow":
        return op(x=x, y=tf.constant(float(case.split(":")[1])))
    if name in ("Softmax", "LogSoftmax"):
        return op(**{argument: tf.stack([x, tf.zeros_like(x)], axis=-1)})
    y = op(**{argument: x})
    return y * x if case.endswith("*x") else y


def tensorflow_values(tf, case, x):
    graph = tf.Graph()
    with graph.as_default():
        placeholder = tf.compat.v1.placeholder(tf.float32, list(x.shape))
        out = apply(tf, case, placeholder)
        with tf.compat.v1.Session(graph=graph) as session:
            want = session.run(out, {placeholder: x})
    with np.errstate(over="ignore"):
        return want.astype(np.float16).astype(np.float64)


def compared(case, x, want):
    """The outputs held to TensorFlow's: all of them, but for a softmax the rows whose input
    is NaN or +inf, which TensorFlow's kernel makes [NaN, 0] (its row maximum passes NaN
    by, and exp(inf - inf) is NaN) where the row's sum is NaN."""
    if case not in ("Softmax", "LogSoftmax"):
        return np.ones(want.shape, bool)
    return np.broadcast_to((~np.isnan(x) & (x != np.inf))[..., None], want.shape)


def measure(got, want, keep, relative=False):
    """(the largest error in units of the bound, the inputs past it) over the outputs `keep`
    selects: NaN must be NaN, an infinity the same infinity, every other value within
    1e-2 + 2e-2 * |want|, or (`relative`) 2e-2 * |want| + 2^-24."""
    got, want = got[keep].astype(np.float64), want[keep]
    nan, inf = np.isnan(want), np.isinf(want)
    finite = ~(nan | inf)
    atol, rtol = (FLOOR, RELATIVE) if relative else (ATOL, RTOL)
    with np.errstate(invalid="ignore"):
        units = np.zeros(want.shape)
        units[finite] = np.abs(got[finite] - want[finite]) / (atol + rtol * np.abs(want[finite]))
    units[finite & ~np.isfinite(got)] = np.inf
    units[nan & ~np.isnan(got)] = np.inf
    units[inf & (got != want)] = np.inf
    return float(units.max()) if units.size else 0.0, int((units > 1).sum())


def worst_relative_error(got, want, keep):
    """The largest |got - want| / |want| over the finite nonzero values `keep` selects."""
    got, want = got[keep].astype(np.float64), want[keep]
    at = np.isfinite(want) & (want != 0)
    return float(np.max(np.abs(got[at] - want[at]) / np.abs(want[at]))) if at.any() else 0.0


def rows_of(x, got, want):
    """For each row length n, the inputs c and both sides of the row sums W + (n - 1) c and the
    ratios c / sum, where the row holds one winner (input WINNER) and n - 1 elements of the
    code c, computed from the function's values per element: [(what, got, want)], over the
    codes whose values are finite."""
    x, got, want = x.ravel(), got.ravel().astype(np.float64), want.ravel()
    winner = int(np.flatnonzero(x == WINNER)[0])
    at = np.isfinite(want) & np.isfinite(got)
    out = []
    for n in ROW_LENGTHS:
        sum_got, sum_want = got[winner] + (n - 1) * got[at], want[winner] + (n - 1) * want[at]
        with np.errstate(all="ignore"):
            out.append(("sum of %d" % n, sum_got, sum_want))
            out.append(("ratio in %d" % n, got[at] / sum_got, want[at] / sum_want))
    with np.errstate(all="ignore"):
        product = (x * got).astype(np.float32).astype(np.float16).astype(np.float64)
        product_want = (x * want).astype(np.float32).astype(np.float16).astype(np.float64)
    out.append(("product with x", product, product_want))
    return out


def write_model(tf, path, case, shape):
    graph = tf.Graph()
    with graph.as_default():
        tf.identity(apply(tf, case, tf.compat.v1.placeholder(tf.float32, list(shape), name="x")), name="out")
    path.write_bytes(graph.as_graph_def().SerializeToString())
    return path


def refusal_names_the_way_round(lines, case):
    """One "[ERROR] " line, naming the function and the way round: the MCU's form (a fit
    refused for its span names it; a softmax's NPU form the MPW library cannot shift; a
    log-softmax NRE with NPU64)."""
    errors = [line for line in lines if line.startswith("[ERROR] ")]
    name = case.split("*")[0].split(":")[0]
    if len(errors) != 1 or name not in errors[0]:
        return False
    if name == "LogSoftmax":
        return "NPU_UNIT \"NPU64\"" in errors[0]
    if name == "Pow":
        return "is fractional" in errors[0] and "ACT_FUNC_USE_NPU: false" in errors[0]
    return ("ACT_FUNC_USE_NPU: false" in errors[0] and "series fit over [" in errors[0]) or (
        case == "Softmax" and "ACT_FUNC_USE_NPU false (on the MCU)" in errors[0])


@pytest.fixture(scope="module")
def wanted(tf):
    x = every_code()
    return x, {case: tensorflow_values(tf, case, x) for case in CASES}


RUNS = {}  # an image's digest -> its output, for the images alike under several settings


def image_output(path, x):
    from emulator import d100
    digest = hashlib.sha256(path.read_bytes()).hexdigest()
    if digest not in RUNS:
        RUNS[digest] = d100.run(str(path), {"x": x})["out"]
    return RUNS[digest]


@pytest.mark.parametrize("unit, nre, on_npu", SETTINGS, ids=SETTING_IDS)
@pytest.mark.parametrize("case", CASES)
def test_a_fitted_function_holds_its_bound_on_every_fp16_input(npuc, tmp_path, tf, config, monkeypatch, wanted, case,
                                                               unit, nre, on_npu):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")
    config.NPU_UNIT, config.NRE, config.ACT_FUNC_USE_NPU = unit, nre, on_npu
    x, want = wanted
    path = write_model(tf, tmp_path / "m.pb", case, x.shape)
    status, lines = npuc("--model", path, "--input", "x=64,1024", "--output", "out", "--target", "d100",
                         "-o", tmp_path / "m.c")
    if status != 0:
        # only a fit on the NPU (or a log-softmax no rule fuses) may be refused, with its way round
        assert (on_npu or case == "LogSoftmax") and refusal_names_the_way_round(lines, case), lines
        return
    got = image_output(tmp_path / "m.c", x).reshape(want[case].shape)
    keep = compared(case, x, want[case])
    name = case.split("*")[0].split(":")[0]
    if name in NO_ZERO and not case.endswith("*x"):
        positive = keep if name != "Pow" else keep & (x > 0)
        worst, past = measure(got, want[case], positive, relative=True)
        print("%s %s-%s-%s: worst relative error %.3g, %.3g of the bound" % (
            case, unit, "NRE" if nre else "MPW", "npu_act" if on_npu else "mcu_act",
            worst_relative_error(got, want[case], positive), worst))
        assert past == 0, "%s: %d inputs past 2e-2 |want| + 2^-24, up to %.3g times it" % (case, past, worst)
        if name == "Pow":
            worst, past = measure(got, want[case], keep & ~(x > 0))
            assert past == 0, "%s: %d non-positive bases past the tolerance, up to %.3g times it" % (case, past, worst)
        if name in ("Softmax",):
            return  # the softmax's rows are its own: it divides by their sums itself
        for what, got_of, want_of in rows_of(x, got, want[case]):
            worst, past = measure(got_of, want_of, np.ones(want_of.shape, bool))
            assert past == 0, "%s, %s: %d inputs past the tolerance, up to %.3g times it" % (case, what, past, worst)
        return
    worst, past = measure(got, want[case], keep)
    assert past == 0, "%s: %d inputs past the tolerance, up to %.3g times it" % (case, past, worst)
