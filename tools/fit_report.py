"""The first generation's fitted functions measured over every fp16 input, under every setting.

    PYTHONPATH=. python tools/fit_report.py              # every case, every setting, 3 workers
    PYTHONPATH=. python tools/fit_report.py --cases Exp,Softmax --jobs 2

The cases are each record of the fit tables (a record's name is the TensorFlow operation it
computes; the logarithm's fits below and above its span are the logarithm's), the fused
Softmax and LogSoftmax records (rows [x, 0]), the powers of Pow's computed fits and the
product x * sigmoid(x). Each is compiled as `out = f(x)` over all 65,536 fp16 codes under
every NPU_UNIT x NRE x ACT_FUNC_USE_NPU setting, run on the emulator with strict memory and
held against TensorFlow's value rounded to fp16 (`judge`). The table printed gives, per case
and setting, the worst relative error |got - want| / |want| over the inputs whose want is a
normal fp16 number, the worst error in units of the case's own bound (2e-2 |want| + 2^-24
for a function with no zero inside its domain, 1e-2 + 2e-2 |want| for the others) and the
worst of its product with x, its row sums and its ratios to them in units of 1e-2 + 2e-2
|want|; or "refused" where the compile refuses the setting in one line.

tests/platform/d100_driver/test_d100_fit_domains.py holds every case to these bounds with the
same code. This module imports TensorFlow and the compiler: it runs in the framework's
process."""
import argparse
import contextlib
import hashlib
import inspect
import io
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

ATOL, RTOL = 1e-2, 2e-2  # tools/differential_tf.py's element-wise tolerance for d100
RELATIVE, FLOOR = 2e-2, 2.0 ** -24  # the bound of a function with no zero inside its domain
SMALLEST_NORMAL = 2.0 ** -14  # fp16's
SETTINGS = [(unit, nre, on_npu) for unit in ("NPU16", "NPU32", "NPU64") for nre in (True, False)
            for on_npu in (True, False)]


def setting_id(unit, nre, on_npu):
    return "%s-%s-%s" % (unit, "NRE" if nre else "MPW", "npu_act" if on_npu else "mcu_act")


SETTING_IDS = [setting_id(*s) for s in SETTINGS]
# the fits a record's name does not itself name: the logarithm's below and above its span
PART_OF = {"LogBelow": "Log", "LogAbove": "Log"}
# the exponents of Pow's computed fits measured: whole ones (the monomial) and fractional ones
# (the power's addends)
POWERS = ["Pow:2.0", "Pow:3.0", "Pow:0.5", "Pow:1.5", "Pow:3.5"]
# the functions with no zero inside their domain (a power's where its base is positive)
NO_ZERO = {"Exp", "Softmax", "Sigmoid", "Sqrt", "Rsqrt", "Reciprocal", "Pow"}
ROW_LENGTHS = (2, 16, 256, 4096)
WINNER = 1.0  # the winner's input in each row of the sums


def fitted_functions():
    """The TensorFlow operations the fit tables hold a record of, sorted."""
    from npu_compiler.d100.ops import OpsMaclaurinSeries
    names = set()
    for table in (OpsMaclaurinSeries.mpw_fitting_params, OpsMaclaurinSeries.nre_fitting_params,
                  OpsMaclaurinSeries.log_outer_fitting_params):
        names.update(PART_OF.get(record["name"], record["name"]) for record in table)
    return sorted(names)


def all_cases():
    """Each fitted function, the fused log-softmax, the powers, and x * sigmoid(x) compiled as
    one model (the product that carries the sigmoid's tail)."""
    return fitted_functions() + ["LogSoftmax"] + POWERS + ["Sigmoid*x"]


def function_of(case):
    """The TensorFlow operation a case computes ("Pow:0.5" and "Sigmoid*x" name Pow and Sigmoid)."""
    return case.split("*")[0].split(":")[0]


def every_code():
    """All 65,536 fp16 codes as float32, in rows of 1024."""
    return np.arange(0x10000, dtype=np.uint32).astype(np.uint16).view(np.float16).astype(np.float32).reshape(64, 1024)


def apply(tf, case, x):
    """The case's TensorFlow graph on `x`: the operation the record names, its one input
    taken as the registry names it (a Softmax over the rows [x, 0], so that every code is
    read less its row's maximum, as any softmax reads its inputs)."""
    name = function_of(case)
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


def write_model(tf, path, case, shape):
    graph = tf.Graph()
    with graph.as_default():
        tf.identity(apply(tf, case, tf.compat.v1.placeholder(tf.float32, list(shape), name="x")), name="out")
    with open(path, "wb") as f:
        f.write(graph.as_graph_def().SerializeToString())
    return path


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
    """The largest |got - want| / |want| over the outputs `keep` selects whose want is a
    normal fp16 number (finite, at least 2^-14 in magnitude)."""
    got, want = got[keep].astype(np.float64), want[keep]
    at = np.isfinite(want) & (np.abs(want) >= SMALLEST_NORMAL)
    with np.errstate(invalid="ignore"):
        return float(np.max(np.abs(got[at] - want[at]) / np.abs(want[at]))) if at.any() else 0.0


def rows_of(x, got, want):
    """For each row length n, the inputs c and both sides of the row sums W + (n - 1) c and the
    ratios c / sum, where the row holds one winner (input WINNER) and n - 1 elements of the
    code c, computed from the function's values per element: [(what, got, want)], over the
    codes whose values are finite; then the product with x."""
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


def judge(case, x, got, want):
    """The case's figures and checks for the image's output `got`: (worst relative error,
    [(what, worst in units of its bound, inputs past it)]), the case's own bound first (the
    relative one for a function with no zero inside its domain, over a power's positive bases),
    then a power's non-positive bases and the products, row sums and ratios at the
    element-wise tolerance (a softmax's rows are its own: it divides by their sums itself)."""
    keep = compared(case, x, want)
    name = function_of(case)
    if name not in NO_ZERO or case.endswith("*x"):
        return worst_relative_error(got, want, keep), [("own", *measure(got, want, keep))]
    positive = keep if name != "Pow" else keep & (x > 0)
    checks = [("own", *measure(got, want, positive, relative=True))]
    if name == "Pow":
        checks.append(("non-positive bases", *measure(got, want, keep & ~(x > 0))))
    if name != "Softmax":
        checks += [(what, *measure(g, w, np.ones(w.shape, bool))) for what, g, w in rows_of(x, got, want)]
    return worst_relative_error(got, want, positive), checks


def settings_of(config, unit, nre, on_npu):
    config.NPU_UNIT, config.NRE, config.ACT_FUNC_USE_NPU = unit, nre, on_npu


def compile_case(model, image, unit, nre, on_npu):
    """Compiles `model` (input x of 64 x 1024, output out) into the C form `image` under the
    setting in this process: (exit status, the lines it wrote)."""
    from npu_compiler.cli import main
    from npu_compiler.d180.config import Config
    saved = {k: getattr(Config, k) for k in ("NPU_UNIT", "NRE", "ACT_FUNC_USE_NPU")}
    settings_of(Config, unit, nre, on_npu)
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
            status = main(["--model", model, "--input", "x=64,1024", "--output", "out", "--target", "d100",
                           "-o", image])
    finally:
        for k, v in saved.items():
            setattr(Config, k, v)
    return status, out.getvalue().splitlines()


def run_image(image, x):
    from emulator import d100
    return d100.run(str(image), {"x": x})["out"]


def report_case(case):
    """[(setting id, figures)] of one case under every setting, figures None where refused,
    else (worst relative error, worst in its own bound's units, worst of the rest in the
    tolerance's units). Images alike under several settings are run once."""
    os.environ["NPU_EMULATOR_STRICT"] = "1"
    os.environ.setdefault("SOURCE_DATE_EPOCH", "1700000000")
    import npu_compiler.v150.graphdef_layers as layers
    tf = layers.tf
    x = every_code()
    want = tensorflow_values(tf, case, x)
    runs, rows = {}, []
    with tempfile.TemporaryDirectory() as tmp:
        model = write_model(tf, os.path.join(tmp, "m.pb"), case, x.shape)
        for unit, nre, on_npu in SETTINGS:
            image = os.path.join(tmp, "m.c")
            status, lines = compile_case(model, image, unit, nre, on_npu)
            if status != 0:
                rows.append((setting_id(unit, nre, on_npu), None, [line for line in lines if line.startswith("[")]))
                continue
            with open(image, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            if digest not in runs:
                runs[digest] = run_image(image, x).reshape(want.shape)
            relative, checks = judge(case, x, runs[digest], want)
            rest = max((units for what, units, _ in checks[1:]), default=None)
            rows.append((setting_id(unit, nre, on_npu), (relative, checks[0][1], rest), []))
    return case, rows


def cell(figures):
    if figures is None:
        return "refused"
    relative, own, rest = figures
    text = "%.3g %% / %.3g" % (100 * relative, own)
    return text + (" / %.3g" % rest if rest is not None else "")


def table(results):
    """The markdown table: a row per case, a column per setting."""
    lines = ["| case | " + " | ".join(SETTING_IDS) + " |", "|---" * (len(SETTING_IDS) + 1) + "|"]
    for case, rows in results:
        by_setting = {setting: figures for setting, figures, _ in rows}
        lines.append("| %s | " % case + " | ".join(cell(by_setting[s]) for s in SETTING_IDS) + " |")
    return "\n".join(lines)


def main(argv=None):
    p = argparse.ArgumentParser(description="the first generation's fits over every fp16 input, per setting")
    p.add_argument("--cases", help="comma-separated cases (default: all)")
    p.add_argument("--jobs", type=int, default=3)
    p.add_argument("--refusals", action="store_true", help="print each refusal's line under the table")
    args = p.parse_args(argv)
    import multiprocessing
    cases = args.cases.split(",") if args.cases else all_cases()
    with multiprocessing.get_context("spawn").Pool(max(1, min(args.jobs, len(cases)))) as pool:
        results = pool.map(report_case, cases, chunksize=1)
    print("each cell: worst relative error over normal fp16 results / worst in units of the case's bound"
          " / worst of x * f, row sums and ratios in units of 1e-2 + 2e-2 |want|")
    print(table(results))
    if args.refusals:
        for case, rows in results:
            for setting, figures, lines in rows:
                if figures is None:
                    print("%s %s: %s" % (case, setting, " ".join(lines)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
