"""Reading a frozen graph: the loader's reading against reading the file's bytes and parsing them.

    python bench/model_reading.py [--runs N] [model ...]     (models of tests/models/freeze_models.py,
                                                             default: mobilenet_v1 mobilenet_v2)

Each run is a fresh interpreter that imports the protobuf message classes and the driver
module, then reads the model file one way, both giving the GraphDef and the file's MD5:
`read_graph_def` (the file a run of whole top-level fields at a time, each merged into the
parse and the digest as it is read), against the plain way, `f.read()` then
`GraphDef.ParseFromString` and `hashlib.md5`. Shown: the peak resident size the reading adds
to the process (VmHWM, reset before the read, minus the resident size before it), the size
the reading leaves held, and the seconds, min/median/max over the runs, and the ratio of
the medians, read_graph_def / plain. The float32 weight bytes of the model are the yardstick:
a parse holds them once.
"""
import argparse
import json
import pathlib
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
FREEZE = ROOT / "tests" / "models" / "freeze_models.py"

READ_RUN = r'''
import hashlib, json, sys, time
sys.path.insert(0, sys.argv[3])
from tensorflow.core.framework import graph_pb2
import npu_compiler.v120.graphdef_driver as gd

def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(key)) / 1024

path, way = sys.argv[1], sys.argv[2]
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
t = time.perf_counter()
if way == "read_graph_def":
    graph_def, md5 = gd.read_graph_def(path)
else:
    with open(path, "rb") as f:
        data = f.read()
    graph_def = graph_pb2.GraphDef()
    graph_def.ParseFromString(data)
    md5 = hashlib.md5(data).hexdigest()
    del data
seconds = time.perf_counter() - t
peak, held = status("VmHWM") - before, status("VmRSS") - before
weights = sum(len(n.attr["value"].tensor.tensor_content) for n in graph_def.node
              if n.op == "Const" and n.attr["value"].tensor.dtype == 1)
print(json.dumps({"peak": peak, "held": held, "seconds": seconds,
                  "md5": md5, "nodes": len(graph_def.node), "weights": weights / 2**20}))
'''


def spread(values, fmt):
    return "/".join(fmt % v for v in (min(values), statistics.median(values), max(values)))


def run(pb, way):
    out = subprocess.run([sys.executable, "-c", READ_RUN, str(pb), way, str(ROOT)], capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("models", nargs="*", default=["mobilenet_v1", "mobilenet_v2"])
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        for name in args.models:
            pb = pathlib.Path(tmp) / (name + ".pb")
            subprocess.run([sys.executable, str(FREEZE), name, str(pb)], check=True, capture_output=True)
            # paired runs, the plain way first
            pairs = [(run(pb, "plain"), run(pb, "read_graph_def")) for _ in range(args.runs)]
            plain, ours = [p for p, _ in pairs], [o for _, o in pairs]
            assert all(p["md5"] == o["md5"] and p["nodes"] == o["nodes"] for p, o in pairs)
            weights = ours[0]["weights"]
            print("%s: %d bytes, %d nodes, float32 weights %.1f MiB (%d runs each, min/median/max)"
                  % (name, pb.stat().st_size, ours[0]["nodes"], weights, args.runs))
            for label, rows in (("plain read + parse", plain), ("read_graph_def", ours)):
                print("  %-20s peak +%s MiB   held +%s MiB   %s s"
                      % (label, spread([r["peak"] for r in rows], "%.1f"), spread([r["held"] for r in rows], "%.1f"),
                         spread([r["seconds"] for r in rows], "%.3f")))
            med = {k: (statistics.median(o[k] for o in ours), statistics.median(p[k] for p in plain))
                   for k in ("peak", "seconds")}
            print("  read_graph_def / plain: peak %.2f x, time %.2f x; peak / float32 weights: %.2f x (plain %.2f x)"
                  % (med["peak"][0] / med["peak"][1], med["seconds"][0] / med["seconds"][1],
                     med["peak"][0] / weights, med["peak"][1] / weights))


if __name__ == "__main__":
    main()
