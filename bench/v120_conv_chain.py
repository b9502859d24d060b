"""The v120 compile of a chain of convolutions, by stage.

    python bench/v120_conv_chain.py [N]                  (default 5,000 convolutions)
    python bench/v120_conv_chain.py [N] --against TREE   (this tree and TREE, another
                                                          built tree of the package, in
                                                          interleaved rounds)

The model: x [1, 8, 8, 4] (NHWC), then N 3x3 SAME convolutions of 4 channels, each with a
weight constant of its own. The frozen graph is written once; each compile runs in a
process of its own, as npuc compiles (the imports taken out of the cycle collector's scans,
the collector paused while the entry runs), `process_ops` and `pack_into_parcel` on a
fresh driver, and the stages are the driver's `stage_seconds` (shapes: the operator list
and its shape sweeps). With --against, three rounds alternate the trees (this, TREE, this,
...) so that a drift of the machine's load falls on both, and each stage shows the median
of the rounds for each tree and their ratio (this tree's over TREE's).
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROUNDS = 3

COMPILE_RUN = r'''
import json, os, sys, time
from npu_compiler.lean_import import collector_paused, freeze_imported, import_tensorflow
import_tensorflow()
from npu_compiler.d180.config import Config
import npu_compiler.v120.graphdef_driver as gd
path, n = sys.argv[1], int(sys.argv[2])
Config.CONFIG_DIR, Config.MODEL_FILE = os.path.dirname(path), os.path.basename(path)
Config.INPUT_OPS, Config.OUTPUT_OPS = {"x": [1, 8, 8, 4]}, ["conv%d" % (n - 1)]
Config.OUTPUT_FILE = path + ".out"
freeze_imported()
driver = gd.CompileDriver()
with collector_paused():
    t = time.perf_counter()
    driver.process_ops()
    t1 = time.perf_counter()
    driver.pack_into_parcel()
    t2 = time.perf_counter()
stages = dict(driver.stage_seconds, parcel=t2 - t1, compile=t1 - t)
print(json.dumps(stages))
'''


def graph_def(n):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from d100_conv_chain import conv_chain
    return conv_chain(n, [1, 8, 8, 4], "NHWC")


def stages_of(tree, path, n):
    """The stage seconds of one compile of the chain at `path` by the package in `tree`."""
    env = dict(os.environ, PYTHONPATH=tree)
    done = subprocess.run([sys.executable, "-c", COMPILE_RUN, path, str(n)], capture_output=True, text=True,
                          env=env, cwd=os.path.dirname(path))
    for line in reversed(done.stdout.strip().splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    raise SystemExit(done.stderr[-3000:])


def main():
    args = sys.argv[1:]
    against = None
    if "--against" in args:
        at = args.index("--against")
        against = os.path.abspath(args[at + 1])
        del args[at:at + 2]
    n = int(args[0]) if args else 5000
    trees = [ROOT] + ([against] if against else [])
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "chain.pb")
        with open(path, "wb") as f:
            f.write(graph_def(n).SerializeToString())
        rounds = {tree: [] for tree in trees}
        for _ in range(ROUNDS if against else 1):
            for tree in trees:
                rounds[tree].append(stages_of(tree, path, n))
    print("v120, a chain of %d convolutions: seconds by stage%s" % (
        n, ", medians of %d interleaved rounds" % ROUNDS if against else ""))
    stages = list(rounds[ROOT][0])
    if not against:
        for stage in stages:
            print("  %-10s %8.3f s" % (stage, rounds[ROOT][0][stage]))
        return
    print("  %-10s %9s %9s %7s" % ("stage", "this", "other", "ratio"))
    for stage in stages:
        ours = statistics.median(r[stage] for r in rounds[ROOT])
        theirs = statistics.median(r.get(stage, float("nan")) for r in rounds[against])
        print("  %-10s %9.3f %9.3f %7.2f" % (stage, ours, theirs, ours / theirs if theirs else float("nan")))


if __name__ == "__main__":
    main()
