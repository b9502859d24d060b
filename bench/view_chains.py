"""Compile time and memory of a chain of views, per node, against the chain's length.

    python bench/view_chains.py [--runs N] [length ...]     (default: 1000 5000 20000)

The model: x [1, 16] -> N views -> Relu -> y, the views alternating a Reshape (its shape a
Const, [4, 4] and [1, 16] by turns) and an Identity, built as a GraphDef directly. Every
view aliases the tensor of the one before it, so the views make one reference chain of N
operators ending at x. For each length, in a fresh interpreter: the TensorFlow driver's
`process_ops` and `pack_into_parcel`, RUNS times on fresh drivers (default 3); printed are
the fastest run's seconds and its stages as the driver records them, the microseconds per
view node, and the peak resident size the first compile adds to the process after the
imports and the model's load, in KiB per view node. Also printed: the seconds the
interpreter's cyclic collector took during that run. A full collection visits every object
of the process (TensorFlow's modules, over a million) and starts once the objects that
survived younger collections reach a quarter of those, so the long chains pay one or two
that the short ones never reach: a step of the interpreter, not a cost of the chain. The
last line gives the largest over the smallest per-node figure of the lengths, for time
(also without the collector's seconds) and for memory: a compile whose cost grows linearly
with the chain keeps them near 1 (the goal: within 1.2).
"""
import argparse
import json
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent

RUN = r'''
import json, os, resource, sys, time
n, runs, folder = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
import numpy as np
import tensorflow as tf
from tensorflow.core.framework import graph_pb2
from npu_compiler.d180.config import Config
import npu_compiler.v120.graphdef_driver as gd

g = graph_pb2.GraphDef()
def node(name, op, inputs=(), **attrs):
    d = g.node.add(name=name, op=op, input=list(inputs))
    for key, value in attrs.items():
        d.attr[key].CopyFrom(value)
    return name
f32 = tf.compat.v1.AttrValue(type=tf.float32.as_datatype_enum)
i32 = tf.compat.v1.AttrValue(type=tf.int32.as_datatype_enum)
shape = tf.compat.v1.AttrValue(shape=tf.TensorShape([1, 16]).as_proto())
prev = node("x", "Placeholder", dtype=f32, shape=shape)
for k in range(n):
    if k % 2 == 0:
        dims = np.array([4, 4] if k % 4 == 0 else [1, 16], np.int32)
        s = node("s%d" % k, "Const", dtype=i32, value=tf.compat.v1.AttrValue(tensor=tf.make_tensor_proto(dims)))
        prev = node("v%d" % k, "Reshape", [prev, s], T=f32, Tshape=i32)
    else:
        prev = node("v%d" % k, "Identity", [prev], T=f32)
if n % 4 != 0:  # the chain ends as [1, 16]
    s = node("s_end", "Const", dtype=i32, value=tf.compat.v1.AttrValue(tensor=tf.make_tensor_proto(np.array([1, 16], np.int32))))
    prev = node("v_end", "Reshape", [prev, s], T=f32, Tshape=i32)
node("y", "Relu", [prev], T=f32)
path = os.path.join(folder, "chain_%d.pb" % n)
with open(path, "wb") as f:
    f.write(g.SerializeToString())

Config.CONFIG_DIR, Config.MODEL_FILE = folder, os.path.basename(path)
Config.INPUT_OPS, Config.OUTPUT_OPS = {"x": [1, 16]}, ["y"]
Config.OUTPUT_FILE = path + ".out"
peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
import gc
collector = {"seconds": 0.0, "full": 0, "since": 0.0}
def clocked(phase, info):  # the interpreter's cyclic collector, timed
    if phase == "start":
        collector["since"] = time.perf_counter()
    else:
        collector["seconds"] += time.perf_counter() - collector["since"]
        collector["full"] += info["generation"] == 2
gc.callbacks.append(clocked)
before = peak()
best = None
for r in range(runs):
    driver = gd.CompileDriver()
    collector.update(seconds=0.0, full=0)
    t = time.perf_counter()
    driver.process_ops()
    driver.pack_into_parcel()
    total = time.perf_counter() - t
    if r == 0:
        added = peak() - before
        operators = len(driver._ops)
    if best is None or total < best["total"]:
        best = {"total": total, "stages": dict(driver.stage_seconds), "collector": collector["seconds"],
                "full_collections": collector["full"]}
    del driver
print(json.dumps(dict(best, added_mb=added, operators=operators)))
'''


def measure(n, runs, folder):
    out = subprocess.run([sys.executable, "-c", RUN, str(n), str(runs), folder], capture_output=True, text=True,
                         cwd=ROOT, env={"PYTHONPATH": str(ROOT), "TF_CPP_MIN_LOG_LEVEL": "2", "PATH": "/usr/bin:/bin"})
    if out.returncode != 0:
        raise SystemExit("length %d failed:\n%s" % (n, out.stderr[-3000:]))
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("lengths", nargs="*", type=int, default=[1000, 5000, 20000])
    args = p.parse_args()
    per_us, per_kib, own_us = [], [], []
    with tempfile.TemporaryDirectory() as folder:
        for n in args.lengths:
            m = measure(n, args.runs, folder)
            us, kib = m["total"] / n * 1e6, m["added_mb"] * 1024 / n
            per_us.append(us)
            per_kib.append(kib)
            own_us.append((m["total"] - m["collector"]) / n * 1e6)
            stages = ", ".join("%s %.3f" % (k, v) for k, v in m["stages"].items())
            print("%6d views (%d operators): %.3f s, %.1f us per view; +%.1f MiB, %.2f KiB per view"
                  % (n, m["operators"], m["total"], us, m["added_mb"], kib))
            print("        stages (s): %s" % stages)
            print("        cyclic collector: %.3f s (%d full collections), %.1f us per view without it"
                  % (m["collector"], m["full_collections"], own_us[-1]))
    print("largest / smallest per view: time %.2f (%.2f without the collector), memory %.2f (goal: both within 1.2)"
          % (max(per_us) / min(per_us), max(own_us) / min(own_us), max(per_kib) / min(per_kib)))


if __name__ == "__main__":
    main()
