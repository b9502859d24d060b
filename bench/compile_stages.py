"""Compile time of real models by stage, next to TensorFlow's own import and freezing.

    python bench/compile_stages.py [model ...]     (models of tests/models/freeze_models.py;
                                                    default: mobilenet_v1 mobilenet_v2)

For each model, in a fresh interpreter: the TensorFlow import and the freezing
(convert_variables_to_constants_v2) in one, the compile in another. The compile runs
`process_ops`, `pack_into_parcel` and the raw packer, RUNS times on fresh drivers; the
first (cold) run's total is shown, and the stages of the fastest run, as the driver
records them in `stage_seconds`: load (read, parse, validate), rewrites (graph
transforms with constant folding, training-node removal, the load-path rewrites),
checks, shapes (operator list and its shape sweeps), folds (fusion patterns), roles
(roles, outputs, dependencies), weights (weight layout), planning (scratch and cache
sizes, memory plan), commands, reports; then the parcel and the packer. Peak memory is
the process's peak resident size after the first compile, and what that compile adds
to the imports.
A model the compiler refuses is reported with the refusal.
"""
import json
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
FREEZE = ROOT / "tests" / "models" / "freeze_models.py"

FREEZE_RUN = r'''
import json, resource, sys, time
t0 = time.perf_counter()
import tensorflow as tf
t1 = time.perf_counter()
sys.path.insert(0, sys.argv[3])
import freeze_models
info = freeze_models.freeze(sys.argv[1], sys.argv[2])
t2 = time.perf_counter()
info.update(tf_import=t1 - t0, freeze=t2 - t1, peak_mb=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
print(json.dumps(info))
'''

COMPILE_RUN = r'''
import json, os, resource, sys, time
info = json.loads(sys.argv[2])
sys.path.insert(0, sys.argv[3])
os.chdir(os.path.dirname(sys.argv[1]))
peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
t0 = time.perf_counter()
from npu_compiler.d180.config import Config
import npu_compiler.v120.graphdef_driver as gd
from npu_compiler.d180.pack import PackFactory
out = {"import": time.perf_counter() - t0, "import_peak_mb": peak()}
Config.CONFIG_DIR, Config.MODEL_FILE = os.path.dirname(sys.argv[1]), os.path.basename(sys.argv[1])
Config.INPUT_OPS, Config.OUTPUT_OPS = {info["input"]: info["shape"]}, info["outputs"]
Config.OUTPUT_FILE = sys.argv[1] + ".out"
runs = []
try:
    for _ in range(int(sys.argv[4])):
        driver = gd.CompileDriver()
        t = time.perf_counter()
        driver.process_ops()
        t1 = time.perf_counter()
        parcel = driver.pack_into_parcel()
        t2 = time.perf_counter()
        PackFactory.get_packager("raw").package(parcel)
        t3 = time.perf_counter()
        stages = dict(driver.stage_seconds, parcel=t2 - t1, packing=t3 - t2)
        runs.append({"total": t3 - t, "stages": stages})
        out.setdefault("cold_peak_mb", peak())
    out["cold_total"] = runs[0]["total"]
    out["best"] = min(runs, key=lambda r: r["total"])
    out["operators"] = len(driver._ops)
    out["cmd_words"] = sum(len(op.cmd) for op in driver._ops)
except Exception as e:
    out["refused"] = "%s: %s" % (type(e).__name__, str(e).splitlines()[0] if str(e) else "")
out["peak_mb"] = peak()
print(json.dumps(out))
'''

RUNS = 3


def last_json(done):
    for line in reversed(done.stdout.strip().splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    raise SystemExit(done.stderr[-3000:])


def bench(name):
    with tempfile.TemporaryDirectory() as tmp:
        pb = pathlib.Path(tmp) / (name + ".pb")
        frozen = last_json(subprocess.run([sys.executable, "-c", FREEZE_RUN, name, str(pb), str(FREEZE.parent)],
                                          capture_output=True, text=True, cwd=tmp))
        compiled = last_json(subprocess.run([sys.executable, "-c", COMPILE_RUN, str(pb), json.dumps(frozen), str(ROOT),
                                             str(RUNS)], capture_output=True, text=True, cwd=tmp))
    print("%s (input %s)" % (name, frozen["shape"]))
    print("  TensorFlow import   %8.3f s" % frozen["tf_import"])
    print("  freezing            %8.3f s   peak %.0f MB" % (frozen["freeze"], frozen["peak_mb"]))
    print("  compiler import     %8.3f s   (TensorFlow included)   peak %.0f MB" % (
        compiled["import"], compiled["import_peak_mb"]))
    if "refused" in compiled:
        print("  refused: " + compiled["refused"])
    else:
        best = compiled["best"]
        print("  stages of the fastest of %d compiles:" % RUNS)
        for stage, seconds in best["stages"].items():
            print("    %-17s %8.4f s  %5.1f %%" % (stage, seconds, 100 * seconds / best["total"]))
        print("  compile total       %8.3f s   %.2f x the freezing   (cold: %.3f s)   %d operators, %d command words"
              % (best["total"], best["total"] / frozen["freeze"], compiled["cold_total"], compiled["operators"],
                 compiled["cmd_words"]))
    if "cold_peak_mb" in compiled:
        # measured after the first compile: later ones overlap the previous driver's objects
        print("  compile peak memory %8.0f MB   (+%.0f MB over the imports)" % (
            compiled["cold_peak_mb"], compiled["cold_peak_mb"] - compiled["import_peak_mb"]))
    else:
        print("  compile peak memory %8.0f MB" % compiled["peak_mb"])


if __name__ == "__main__":
    for model in sys.argv[1:] or ["mobilenet_v1", "mobilenet_v2"]:
        bench(model)
