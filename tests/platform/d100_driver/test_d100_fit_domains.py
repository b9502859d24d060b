"""Every function the first generation fits, over every fp16 input, under every setting.

The functions are those the fit tables hold records of (a record's name is the TensorFlow
operation it computes; the logarithm's fits below and above its span are the logarithm's),
so a record added to a table is measured here as it lands. Each is compiled as `out = f(x)`
over all 65,536 fp16 codes (every finite value, both zeros, both infinities, NaNs and the
subnormals), under every NPU_UNIT x NRE x ACT_FUNC_USE_NPU setting, run on the emulator
with strict memory and held element by element to the element-wise tolerance of the
differential check, 1e-2 + 2e-2 * |want|, against TensorFlow's own value rounded to fp16:
NaN where TensorFlow gives NaN, the same infinity where it gives one. A setting whose fit
cannot hold it is refused in one line naming the node, the function, its span and the way
round. The sigmoid is also measured as x * sigmoid(x) (swish written out), whose product
carries the sigmoid's tail out to |x| = 65504."""
import inspect
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools")))

ATOL, RTOL = 1e-2, 2e-2  # tools/differential_tf.py's element-wise tolerance for d100
SETTINGS = [(unit, nre, on_npu) for unit in ("NPU32", "NPU64") for nre in (True, False) for on_npu in (True, False)]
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


# each fitted function, and x * sigmoid(x), the product that carries the sigmoid's tail
CASES = fitted_functions() + ["Sigmoid*x"]


def every_code():
    """All 65,536 fp16 codes as float32, in rows of 1024."""
    return np.arange(0x10000, dtype=np.uint32).astype(np.uint16).view(np.float16).astype(np.float32).reshape(64, 1024)


def apply(tf, case, x):
    """The case's TensorFlow graph on `x`: the operation the record names, its one input
    taken as the registry names it (a Softmax over the rows [x, 0], so that every code is
    read less its row's maximum, as any softmax reads its inputs)."""
    name = case.split("*")[0]
    op = getattr(tf.raw_ops, name)
    argument = next(iter(inspect.signature(op).parameters))
    if name == "Softmax":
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
    if case != "Softmax":
        return np.ones(want.shape, bool)
    return np.broadcast_to((~np.isnan(x) & (x != np.inf))[..., None], want.shape)


def measure(got, want, keep):
    """(the largest error in units of the tolerance, the inputs past it) over the outputs
    `keep` selects: NaN must be NaN, an infinity the same infinity, every other value within
    1e-2 + 2e-2 * |want|."""
    got, want = got[keep].astype(np.float64), want[keep]
    nan, inf = np.isnan(want), np.isinf(want)
    finite = ~(nan | inf)
    with np.errstate(invalid="ignore"):
        units = np.zeros(want.shape)
        units[finite] = np.abs(got[finite] - want[finite]) / (ATOL + RTOL * np.abs(want[finite]))
    units[finite & ~np.isfinite(got)] = np.inf
    units[nan & ~np.isnan(got)] = np.inf
    units[inf & (got != want)] = np.inf
    return float(units.max()), int((units > 1).sum())


def write_model(tf, path, case, shape):
    graph = tf.Graph()
    with graph.as_default():
        tf.identity(apply(tf, case, tf.compat.v1.placeholder(tf.float32, list(shape), name="x")), name="out")
    path.write_bytes(graph.as_graph_def().SerializeToString())
    return path


def refusal_names_the_way_round(lines, case):
    """One "[ERROR] " line, naming the function and the way round: the MCU's form (a fit
    refused for its span names it; a softmax's NPU form the MPW library cannot shift)."""
    errors = [line for line in lines if line.startswith("[ERROR] ")]
    if len(errors) != 1 or case.split("*")[0] not in errors[0]:
        return False
    return ("ACT_FUNC_USE_NPU: false" in errors[0] and "series fit over [" in errors[0]) or (
        case == "Softmax" and "ACT_FUNC_USE_NPU false (on the MCU)" in errors[0])


@pytest.fixture(scope="module")
def wanted(tf):
    x = every_code()
    return x, {case: tensorflow_values(tf, case, x) for case in CASES}


@pytest.mark.parametrize("unit, nre, on_npu", SETTINGS, ids=SETTING_IDS)
@pytest.mark.parametrize("case", CASES)
def test_a_fitted_function_holds_the_tolerance_on_every_fp16_input(npuc, tmp_path, tf, config, monkeypatch, wanted,
                                                                   case, unit, nre, on_npu):
    from emulator import d100
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")
    config.NPU_UNIT, config.NRE, config.ACT_FUNC_USE_NPU = unit, nre, on_npu
    x, want = wanted
    path = write_model(tf, tmp_path / "m.pb", case, x.shape)
    status, lines = npuc("--model", path, "--input", "x=64,1024", "--output", "out", "--target", "d100",
                         "-o", tmp_path / "m.c")
    if status != 0:
        # only a fit on the NPU may be refused, and only with its way round
        assert on_npu and refusal_names_the_way_round(lines, case), lines
        return
    got = d100.run(str(tmp_path / "m.c"), {"x": x})["out"].reshape(want[case].shape)
    worst, past = measure(got, want[case], compared(case, x, want[case]))
    assert past == 0, "%s: %d inputs past the tolerance, up to %.3g times it" % (case, past, worst)
