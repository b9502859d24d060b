"""Compile time of real models by stage, next to TensorFlow's own import and freezing.

    python bench/compile_stages.py [model ...]     (models of tests/models/freeze_models.py;
                                                    default: mobilenet_v1 mobilenet_v2)

For each model, in a fresh interpreter: the TensorFlow import and the freezing
(convert_variables_to_constants_v2) in one, the compile in another. The compile's stages
come from the driver's host entries run one after another on fresh drivers: load
(`parse_pb`), load + shapes and folds (`preprocess`), the whole `process_ops` (weights,
planning and commands on top), and packing (`pack_into_parcel` and the raw packer). Each
line gives seconds and the peak resident memory of the process. A model the compiler
refuses is reported with the refusal.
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
t0 = time.perf_counter()
from npu_compiler.d180.config import Config
import npu_compiler.v120.graphdef_driver as gd
from npu_compiler.d180.pack import PackFactory
imported = time.perf_counter() - t0
Config.CONFIG_DIR, Config.MODEL_FILE = os.path.dirname(sys.argv[1]), os.path.basename(sys.argv[1])
Config.INPUT_OPS, Config.OUTPUT_OPS = {info["input"]: info["shape"]}, info["outputs"]
Config.OUTPUT_FILE = sys.argv[1] + ".out"
out = {"import": imported}
def timed(key, fn):
    t = time.perf_counter(); r = fn(); out[key] = time.perf_counter() - t; return r
try:
    timed("load", lambda: gd.CompileDriver().parse_pb(sys.argv[1]))
    def shapes():
        d = gd.CompileDriver(); d.parse_pb(sys.argv[1])
        d.preprocess(list(d.graph_def.node), Config.INPUT_OPS, None, Config.OUTPUT_OPS)
    timed("load+shapes+folds", shapes)
    driver = gd.CompileDriver()
    timed("process_ops", driver.process_ops)
    parcel = timed("parcel", driver.pack_into_parcel)
    timed("packing", lambda: PackFactory.get_packager("raw").package(parcel))
    out["operators"] = len(driver._ops)
except Exception as e:
    out["refused"] = "%s: %s" % (type(e).__name__, str(e).splitlines()[0] if str(e) else "")
out["peak_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps(out))
'''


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
        compiled = last_json(subprocess.run([sys.executable, "-c", COMPILE_RUN, str(pb), json.dumps(frozen), str(ROOT)],
                                            capture_output=True, text=True, cwd=tmp))
    print("%s (input %s)" % (name, frozen["shape"]))
    print("  TensorFlow import   %8.3f s" % frozen["tf_import"])
    print("  freezing            %8.3f s   peak %.0f MB" % (frozen["freeze"], frozen["peak_mb"]))
    print("  compiler import     %8.3f s" % compiled["import"])
    for key in ("load", "load+shapes+folds", "process_ops", "parcel", "packing"):
        if key in compiled:
            print("  %-19s %8.3f s" % (key, compiled[key]))
    if "process_ops" in compiled:
        total = compiled["process_ops"] + compiled["parcel"] + compiled["packing"]
        print("  compile total       %8.3f s   %.2f x the freezing   %d operators" % (
            total, total / frozen["freeze"], compiled["operators"]))
    if "refused" in compiled:
        print("  refused: " + compiled["refused"])
    print("  compile peak memory %8.0f MB" % compiled["peak_mb"])


if __name__ == "__main__":
    for model in sys.argv[1:] or ["mobilenet_v1", "mobilenet_v2"]:
        bench(model)
