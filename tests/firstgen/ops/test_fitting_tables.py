"""The series fits of the fitted activations and the fused log-of-softmax constants."""
import math

import numpy as np
import pytest

from op_builders import data_input, placed, settle

KEYS = ["name", "span", "p_value0", "p_value1", "p_value2", "para_len"]
MPW = [("Sigmoid", (12, 12, 12), 12), ("Softmax", (12, 12, 9), 12), ("Exp", (12, 12, 12), 12),
       ("Tanh", (9, 12, 9), 12), ("Relu", (1, 2, 2), 2), ("Relu6", (1, 2, 1), 2), ("Sqrt", (7, 7, 7), 7),
       ("Rsqrt", (9, 9, 9), 9), ("Log", (12, 12, 12), 12), ("Abs", (2, 2, 2), 2), ("Selu", (9, 9, 9), 9)]
NRE = [("Softmax", (12, 12, 12), 12), ("Exp", (12, 12, 12), 12), ("Sigmoid", (12, 12, 11), 12),
       ("Tanh", (9, 12, 9), 12), ("Sqrt", (11, 11, 11), 12), ("Rsqrt", (9, 9, 9), 9), ("Log", (12, 12, 12), 12),
       ("Relu", (1, 2, 2), 2), ("Relu6", (1, 2, 1), 2), ("Abs", (2, 2, 2), 2), ("Selu", (9, 9, 9), 9)]
SPANS = {
    ("mpw", "Sigmoid"): [-32.0, -8.0, 0.266111, 32.0], ("mpw", "Softmax"): [-32.0, -6.0, 11.0, 500.0],
    ("mpw", "Exp"): [-18.0, -6.0, 3.0, 11.5], ("nre", "Exp"): [-18.0, -6.0, 3.0, 11.5],
    ("mpw", "Tanh"): [-6.52, -2.5, 2.5, 6.52], ("nre", "Log"): [math.exp(-10), 0.029998779296875, 3.0, math.exp(6)],
    ("mpw", "Sqrt"): [0.00001, 0.1, 1, 1000], ("nre", "Softmax"): [-18.0, -6.0, 3.0, 11.5],
    ("nre", "Sigmoid"): [-32.0, -8.0, 0.266111, 7], ("nre", "Tanh"): [-6.52, -2.5, 2.5, 6.52],
    ("nre", "Sqrt"): [0.0001, 0.0106, 1.066, 100], ("nre", "Rsqrt"): [0.00001, 0.01, 1, 100000],
    ("nre", "Relu6"): [-65500, 0.0, 6.0, 65500], ("nre", "Selu"): [-10.0, -5.0, 0.0, 65500],
}


# the records of a root (their commands square the fit), by variant
ROOTS = {"mpw": ("Exp",), "nre": ("Softmax", "Exp")}


def tables(ops):
    return {"mpw": ops.OpsMaclaurinSeries.mpw_fitting_params, "nre": ops.OpsMaclaurinSeries.nre_fitting_params,
            "both": ops.OpsMaclaurinSeries.log_outer_fitting_params,
            "below": ops.OpsMaclaurinSeries.sigmoid_below_fitting_params}


def record(table, name):
    return next(r for r in table if r["name"] == name)


@pytest.mark.parametrize("variant, rows", [("mpw", MPW), ("nre", NRE)])
def test_table_shapes(ops, variant, rows):
    table = tables(ops)[variant]
    assert [r["name"] for r in table] == [name for name, _, _ in rows]
    for r, (name, lengths, para_len) in zip(table, rows):
        # a record of a root says how often its commands square it
        assert list(r) == KEYS + (["squarings"] if r["name"] in ROOTS.get(variant, ()) else []), r["name"]
        assert r["para_len"] == para_len
        assert tuple(len(r[k]) for k in KEYS[2:5]) == lengths and len(r["span"]) == 4
        assert r["span"] == sorted(r["span"])
    for (v, name), span in SPANS.items():
        if v == variant:
            got = record(table, name)["span"]
            assert got == span and [type(x) for x in got] == [type(x) for x in span]
    assert record(table, "Log")["span"] == [4.5399929762484854e-05, 0.029998779296875, 3.0, 403.4287934927351]
    softmax, exp = record(table, "Softmax"), record(table, "Exp")
    # the exponential is e^(x/4) squared twice, in both variants, from where fp16's e^x is
    # 0 to where it is infinite; the NRE softmax (each row less its maximum) reads the same
    # fit, the MPW one's (refused on the NPU for run-time data) is the established record
    assert exp["squarings"] == 2 and exp == record(tables(ops)["mpw" if variant == "nre" else "nre"], "Exp")
    assert (softmax == dict(exp, name="Softmax")) == (variant == "nre") and softmax is not exp
    # the sigmoid is 0 below its first inner breakpoint, so that the value held below its
    # span is 0 and x * sigmoid(x) reaches 0 as it should
    assert record(table, "Sigmoid")["p_value0"] == [0.0] * 12


def test_records_given_whole(ops):
    mpw, nre = tables(ops)["mpw"], tables(ops)["nre"]
    for name in ("Relu", "Relu6", "Rsqrt", "Log", "Abs", "Selu", "Tanh"):
        assert record(mpw, name) == record(nre, name) and record(mpw, name) is not record(nre, name)
    assert record(nre, "Relu") == {"name": "Relu", "span": [-65500, 0.0, 0.0, math.inf], "p_value0": [0.0],
                                   "p_value1": [0.0, 1.0], "p_value2": [0.0, 1.0], "para_len": 2}
    assert record(nre, "Relu6")["p_value2"] == [6.0] and record(nre, "Abs")["p_value0"] == [0.0, -1.0]
    assert record(nre, "Selu")["p_value2"] == [0.0, 1.0507009873554805] + [0.0] * 7
    assert record(nre, "Selu")["p_value0"][:5] == [-1.4596678869826236, 0.1363564592917073, 0.023625129549459174,
                                                   0.0018322928865994082, 5.3509666223881224e-05]
    assert record(nre, "Selu")["p_value0"][5:] == [0.0] * 4
    assert record(nre, "Selu")["p_value1"][::4] == [-2.1246796864118927e-05, 0.06951694811112946,
                                                    4.213718188093301e-06]
    # the sigmoid's middle segment, relative to its value, is one fit in both variants
    assert record(mpw, "Sigmoid")["p_value1"] == record(nre, "Sigmoid")["p_value1"]
    assert record(mpw, "Softmax")["p_value2"][:2] == [550613.9375, -631952.1875]  # the given last segment
    assert record(nre, "Sigmoid")["p_value2"][-1] == -4.691845489901425e-08


def test_operators_take_the_table_of_their_variant(ops, monkeypatch):
    made = {}
    for nre in (False, True):
        monkeypatch.setattr(ops.Config, "NRE", nre)
        made[nre] = [cls("n", {}) for cls in (ops.OpsRelu, ops.OpsLog, ops.OpsSqrt)]
    assert all(op.fitting_params is ops.OpsMaclaurinSeries.mpw_fitting_params for op in made[False])
    assert all(op.fitting_params is ops.OpsMaclaurinSeries.nre_fitting_params for op in made[True])
    assert all(op.resident_mem is False for op in made[True]) and ops.OpsAdd("a", {}).resident_mem is False
    assert not hasattr(ops.OpsMaclaurinSeries, "fitting_params")


def test_softmax_and_log_constants(ops):
    # the fused log-softmax reads the NRE softmax's exponential, e^(x/4) squared twice
    fit = ops.OpsSoftmaxAndLog.FITTINT_MAP
    assert fit == record(tables(ops)["nre"], "Softmax") and fit["squarings"] == 2
    assert ops.OpsSoftmaxAndLogBefore.SOFTMAX_UP_LIMIT == 11.0
    assert ops.OpsSoftmaxAndLogMcu.BIAS_NUM == 9.0 and type(ops.OpsSoftmaxAndLogMcu.BIAS_NUM) is float
    for cls in (ops.OpsSoftmaxAndLogBefore, ops.OpsSoftmaxAndLog, ops.OpsSoftmaxAndLogMcu):
        assert cls("x(Contain Softmax)", [-1]).extra_attr("softmax_axis") == -1


# Each entry's largest error per segment, |fit - f| / max(|f|, floor), over every fp16 input of
# its span that fp16's and float32's ranges hold, evaluated as the fit command evaluates it
# (tools/fit_series_tables.py --bounds, rounded up to three digits; the floor is 1, the
# exponential's 1e-3, the logarithm's 0.6). The evaluation is IEEE multiplications and
# additions in a fixed order (powers in doubles rounded once, float32 terms added constant
# first) and the reference the C library's double, so these measurements are the same on
# every CPU: with numpy's AVX-512 paths on and off alike. A float32 power from a vector
# library would not be: numpy's AVX-512 one took the MPW exponential's last segment to
# 8.38e-4 and the logarithm's to 0.0378.
# The breakpoints and lengths are the tables' own, so some segments stay coarse (no
# polynomial of their length does better: --limits); the errors are below the earlier
# least-squares fits' errors, among them the MPW square root's 0.249 on [1, 1000], the
# reciprocal square root's 0.64 / 0.165 / 0.964, the logarithm's 0.485 near 0 and 0.074
# above e, the MPW tanh's 0.056 and the MPW exponential's 0.028 over [-6, 0]. Where the
# breakpoints are ours the errors are those of the breakpoints chosen: the MPW tanh is the
# NRE fit (over [-6, 6] in one segment its least error was 0.035), the logarithm's inner
# breakpoints share its error out (e^-1 and e^1 left 0.18 on the lowest segment).
MEASURED = {
    ("mpw", "Sigmoid"): (1.0, 0.00971, 0.00379), ("mpw", "Softmax"): (1.24, 0.05, 0.000661),
    ("mpw", "Exp"): (6.45e-05, 4.56e-07, 2.69e-07), ("mpw", "Tanh"): (9.14e-06, 0.000672, 9.18e-06),
    ("mpw", "Relu"): (0.0, None, 0.0), ("mpw", "Relu6"): (0.0, 0.0, 0.0),
    ("mpw", "Sqrt"): (0.00632, 0.000234, 0.127), ("mpw", "Rsqrt"): (0.437, 0.0947, 0.41),
    ("mpw", "Log"): (0.0422, 0.0276, 0.0337), ("mpw", "Abs"): (0.0, None, 0.0),
    ("mpw", "Selu"): (9.01e-05, 2.13e-05, 9.07e-08),
    ("nre", "Softmax"): (6.45e-05, 4.56e-07, 2.69e-07), ("nre", "Exp"): (6.45e-05, 4.56e-07, 2.69e-07),
    ("nre", "Sigmoid"): (1.0, 0.00971, 0.000311), ("nre", "Tanh"): (9.14e-06, 0.000672, 9.18e-06),
    ("nre", "Sqrt"): (0.000177, 0.00167, 0.00602), ("nre", "Rsqrt"): (0.437, 0.0947, 0.41),
    ("nre", "Log"): (0.0422, 0.0276, 0.0337), ("nre", "Relu"): (0.0, None, 0.0),
    ("nre", "Relu6"): (0.0, 0.0, 0.0), ("nre", "Abs"): (0.0, None, 0.0),
    ("nre", "Selu"): (9.01e-05, 2.13e-05, 9.07e-08),
    # the logarithm's fits below and above its span, log x less log of the end they meet it
    # at (both variants write them)
    ("both", "LogBelow"): (0.0273, 0.000273, 0.000167), ("both", "LogAbove"): (0.000376, 4.54e-05, 4.82e-05),
    # the sigmoid's fit below -8 (the fourth root of the sigmoid, 0 from -8 up) and the
    # exponential's records (e^(x/4)), relative to the roots' values; the sigmoid's own
    # records, 0 below -8, relative to the sigmoid's
    ("below", "SigmoidBelow"): (2.62e-05, 4.26e-06, 1.0),
}
# Each bound is its measurement and a margin of 1% of it: room for the reference's last
# place on another C library (1e-16 of the values) and for the written measurement's last
# digit, and no more, so that a change that moves a segment's error by a hundredth shows.
# (The evaluation's order is not free: adding the terms highest power first moves the NRE
# exponential's last segment by 8%, float32 powers by repeated multiplication the MPW
# exponential's by 19%; Horner's rule moves none by more than 0.2%.)
MARGIN = 0.01
BOUNDS = {key: tuple(None if m is None else m * (1 + MARGIN) for m in measured) for key, measured in MEASURED.items()}
# The MPW exponential over [-6, 0], where the NPU softmax reads it (each row less its
# maximum): the segment's fit holds this part to the least error that keeps the rest
# within 5% (measured 0.0167), bounded with the same margin.
SOFTMAX_PART = (-6.0, 0.0, 0.0168 * (1 + MARGIN))
HALF_FP16_ULP = 2.0 ** -11  # the fp16 rounding of a result, in the bounds' measure

def fit_tool():
    """tools/fit_series_tables.py, loaded by file."""
    import importlib.util
    import os
    path = os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "fit_series_tables.py")
    found = importlib.util.spec_from_file_location("fit_series_tables", os.path.abspath(path))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.mark.parametrize("variant, name", sorted(BOUNDS))
def test_each_fit_is_within_its_bound_on_every_fp16_input(ops, variant, name):
    """The tool's error of each segment, over every fp16 input of the span as the NPU
    evaluates the fit, against the reference function: within the segment's bound."""
    errors = fit_tool().segment_errors(record(tables(ops)[variant], name))
    for k, (error, bound) in enumerate(zip(errors, BOUNDS[variant, name])):
        assert (error is None) == (bound is None), k
        assert error is None or error <= bound, (k, error, bound)


def test_the_mpw_exponential_is_closest_where_the_softmax_reads_it(ops):
    tool = fit_tool()
    lo, hi, bound = SOFTMAX_PART
    x = tool.FP16[(tool.FP16 >= lo) & (tool.FP16 <= hi)]
    for name in ("Exp", "Softmax"):
        got = tool.npu_value(record(tables(ops)["mpw"], name), x).astype(np.float64)
        want = tool.FUNCTIONS["Exp"](x)
        assert np.max(np.abs(got - want) / np.maximum(want, 1e-3)) <= bound + HALF_FP16_ULP


# The logarithm of a fused log-softmax row's sum, which every output of the row carries: the
# row's maximum (e^0) and 1 to 65,535 values at x, for every fp16 x at most 0, the exponential
# as its commands give it (e^(x/4) squared twice, rounded as fp16 holds it), the sum and its
# logarithm exact. The exponential is relative to its value, so the error does not grow with
# the row: 0.00293 at most for any row (at x = -2.62), within the element-wise tolerance's 1e-2.
SOFTMAX_AND_LOG_ROW = 0.00294 * (1 + MARGIN)


def test_the_fused_log_softmax_row_sum_is_within_its_bound_for_any_row(ops):
    tool = fit_tool()
    fit = ops.OpsSoftmaxAndLog.FITTINT_MAP
    x = tool.FP16[np.isfinite(tool.FP16) & (tool.FP16 <= 0.0)].astype(np.float64)
    got = tool.npu_value(fit, x).astype(np.float64)
    at_max = tool.npu_value(fit, [0.0]).astype(np.float64)[0]
    for others in (1, 7, 100, 4095, 65535):
        error = np.abs(np.log(at_max + others * got) - np.log1p(others * np.exp(x)))
        assert error.max() <= SOFTMAX_AND_LOG_ROW, (others, error.max(), x[np.argmax(error)])


FITTED = [(variant, name) for variant in ("mpw", "nre") for name in ("Sigmoid", "Exp", "Tanh", "Sqrt", "Rsqrt", "Log", "Selu")]


@pytest.mark.parametrize("variant, name", FITTED)
def test_each_npu_fit_emulates_within_its_bound(ops, settings, native_image, Emulator, monkeypatch, variant, name):
    """The fit command an operator writes, run on the emulator over fp16 inputs of every
    segment, against the reference function: within the segment's bound plus the fp16 rounding
    of the output, and within the error the tool prints for the segment likewise (the
    tool evaluates as the command does)."""
    tool = fit_tool()
    monkeypatch.setattr(ops.Config, "NRE", variant == "nre")
    monkeypatch.setattr(ops.Config, "ACT_FUNC_USE_NPU", True)
    monkeypatch.setattr(ops.Config, "NPU_UNIT", "NPU32")
    rec = record(tables(ops)[variant], name)
    printed = tool.segment_errors(rec)
    span = [float(v) for v in rec["span"]]
    inputs = tool.FP16[(tool.FP16 >= span[0]) & (tool.FP16 <= span[3])]
    inputs = inputs[np.linspace(0, len(inputs) - 1, 2048).astype(int)]
    with np.errstate(all="ignore"):
        want = tool.FUNCTIONS[name](inputs)
    x = data_input(ops, "x", [len(inputs)])
    x.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    x.addr_para.record(0, -1, -1, x.size, 0, 0)
    op = settle(placed(ops, getattr(ops, "Ops" + name), "f", x))
    op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    op._calc_fit_addr(0)
    commands = native_image.flush()[0]
    if rec.get("squarings") or name == "Sigmoid":
        return check_relative_chain(ops, tool, Emulator, variant, name, rec, commands, op, inputs)
    # the logarithm's fits below and above its span join its own, the three added
    log = name == "Log"
    assert [c["kind"] for c in commands] == ["MACLAURIN"] * (3 if log else 1) + ["ADD"] * (2 if log else 0)
    beyond = 0.0
    if log:  # inside the span each gives its end's value, which the sum carries, rounded twice more
        outer = tables(ops)["both"]
        ends = [tool.npu_fit(record(outer, n), np.array([1.0]))[0][0] for n in ("LogBelow", "LogAbove")]
        assert all(abs(e) < 1e-3 for e in ends), ends
        beyond = float(sum(abs(e) for e in ends)) / tool.floor_of(name) + 2 * HALF_FP16_ULP
    emulator = Emulator({ops.CPU_COMMON_ADDR: 16 * len(inputs)})
    emulator.load(ops.CPU_COMMON_ADDR, 0, inputs)
    with np.errstate(all="ignore"):
        emulator.run(commands)
    got = emulator.read(ops.CPU_COMMON_ADDR, op.addr_para.cpu_offs, len(inputs)).astype(np.float64)
    with np.errstate(over="ignore"):  # a breakpoint past fp16 is its infinity
        fp16_span = np.float16(span).astype(np.float32)
    segment = np.clip(np.searchsorted(fp16_span[1:3], inputs.astype(np.float32), side="right"), 0, 2)
    held = np.isfinite(want) & (np.abs(want) <= 65504) & (np.abs(inputs) ** (rec["para_len"] - 1) <= tool.FLOAT32_MAX)
    checked = 0
    for k, bound in enumerate(BOUNDS[variant, name]):
        at = held & (segment == k)
        if not at.any():  # the MPW exponential above 11 holds a few fp16 results only
            continue
        error = np.abs(got[at] - want[at]) / np.maximum(np.abs(want[at]), tool.floor_of(name))
        # a result off by e is rounded to fp16 by at most half a unit of its own size, 1 + e
        assert error.max() <= bound + HALF_FP16_ULP * (1 + bound) + beyond, (k, error.max(), bound)
        assert error.max() <= printed[k] * (1 + 1e-6) + HALF_FP16_ULP * (1 + printed[k]) + beyond, \
            (k, error.max(), printed[k])
        checked += 1
    assert checked >= 2


# The largest error of the functions with no zero inside their domain, relative to their
# value, as their commands give them over every fp16 input (the exponential: e^(x/4) squared
# twice; the sigmoid: its record's fit plus the fit below -8, a fourth root squared twice),
# measured by the tool's evaluation of the same commands (tools/fit_series_tables.py's
# npu_value), with the margin above; below 6.1e-5 (fp16's subnormals) the bound is a unit
# of fp16's last place more.
RELATIVE_MEASURED = {("mpw", "Exp"): 0.00336, ("nre", "Exp"): 0.00336, ("mpw", "Sigmoid"): 0.0101,
                     ("nre", "Sigmoid"): 0.0101}


def chain_value(ops, tool, variant, name, x):
    """The tool's value of the function's commands at x: its record's fit (squared as the
    record says), plus for the sigmoid the fit below -8, added in fp16."""
    value = tool.npu_value(record(tables(ops)[variant], name), x)
    if name == "Sigmoid":
        below = tool.npu_value(ops.OpsMaclaurinSeries.sigmoid_below_fitting_params[0], x)
        value = (value + below).astype(np.float16).astype(np.float32)
    return value


def check_relative_chain(ops, tool, Emulator, variant, name, rec, commands, op, inputs):
    squarings = ["MUL"] * rec.get("squarings", 0)
    below = ["MACLAURIN", "MUL", "MUL", "ADD"] if name == "Sigmoid" else []
    assert [c["kind"] for c in commands] == ["MACLAURIN"] + squarings + below
    x = tool.FP16.astype(np.float32)  # every finite fp16 input, the span's and beyond it
    emulator = Emulator({ops.CPU_COMMON_ADDR: 16 * len(x)})
    emulator.load(ops.CPU_COMMON_ADDR, 0, inputs)
    with np.errstate(all="ignore"):
        emulator.run(commands)
    got = emulator.read(ops.CPU_COMMON_ADDR, op.addr_para.cpu_offs, len(inputs)).astype(np.float32)
    # the emulator's commands and the tool's evaluation give the same bits
    assert np.array_equal(got, chain_value(ops, tool, variant, name, inputs.astype(np.float32)))
    value = chain_value(ops, tool, variant, name, x).astype(np.float64)
    with np.errstate(all="ignore"):
        want = tool.FUNCTIONS[name](x.astype(np.float64))
    bound = RELATIVE_MEASURED[variant, name] * (1 + MARGIN)
    held = want <= 65504
    error = np.abs(value[held] - want[held])
    assert np.all(error <= bound * want[held] + 2.0 ** -24), x[held][np.argmax(error - bound * want[held])]
    normal = want[held] >= 2.0 ** -14
    assert (error[normal] / want[held][normal]).max() <= bound
