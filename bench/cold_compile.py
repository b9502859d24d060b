"""A cold `npuc` against a bare `import tensorflow`: time and peak memory, whole processes.

    python bench/cold_compile.py [--runs N] [--venv DIR] [model ...]
        (models of tests/models/freeze_models.py; default: mobilenet_v1 mobilenet_v2)

The reference is `python -c "import tensorflow"` in a virtual environment that holds only
TensorFlow and numpy at the versions requirements.txt pins (made under /tmp on the first
run with `python -m venv` and pip, then reused). Each model is frozen once; then the two
commands run in pairs, bare import first, N pairs (default 7), each a new process: npuc
compiles the frozen graph into an image as a user runs it. Printed per model: the
wall-clock seconds of each (min/median/max), the ratio npuc / bare import (of the medians,
and min/median/max of the pairs' own ratios), and npuc's peak resident size above the bare
import's, against the model's float32 weight bytes (the float32 constants of the frozen
graph). Goals: npuc at most 1.10x the bare import, the peak above it at most 2x the weights.
"""
import argparse
import json
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
FREEZE = ROOT / "tests" / "models" / "freeze_models.py"
DEFAULT_VENV = pathlib.Path(tempfile.gettempdir()) / "npu-bench-tensorflow-only"
REFERENCE_PACKAGES = ("tensorflow-cpu", "numpy")

# The float32 weight bytes of a frozen graph, and nothing else of it.
WEIGHT_BYTES = r'''
import sys
from tensorflow.core.framework import graph_pb2, types_pb2
from tensorflow.python.framework import tensor_util
g = graph_pb2.GraphDef(); g.ParseFromString(open(sys.argv[1], "rb").read())
print(sum(tensor_util.MakeNdarray(n.attr["value"].tensor).nbytes for n in g.node
          if n.op == "Const" and n.attr["dtype"].type == types_pb2.DT_FLOAT))
'''


def pinned(names):
    """`name==version` of each of `names` as requirements.txt pins it."""
    pins = {}
    for line in (ROOT / "requirements.txt").read_text().splitlines():
        match = re.match(r"\s*([A-Za-z0-9_.-]+)\s*==\s*([^\s#;]+)", line)
        if match:
            pins[match.group(1).lower()] = match.group(0).strip()
    return [pins[name] for name in names]


def reference_python(venv):
    """The interpreter of a venv holding only the pinned TensorFlow and numpy, made if missing."""
    python = venv / "bin" / "python"
    stamp = venv / "npu-bench-pins.txt"
    wanted = "\n".join(pinned(REFERENCE_PACKAGES))
    if not (python.exists() and stamp.exists() and stamp.read_text() == wanted):
        print("making the reference venv %s (%s)" % (venv, ", ".join(wanted.split())), flush=True)
        subprocess.run([sys.executable, "-m", "venv", "--clear", str(venv)], check=True)
        subprocess.run([str(python), "-m", "pip", "install", "-q"] + wanted.split(), check=True)
        stamp.write_text(wanted)
    return python


def timed(command, cwd, env):
    """(seconds, peak resident MiB) of one run of `command`, which must succeed."""
    start = time.perf_counter()
    process = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    out, err = process.stdout.read(), process.stderr.read()
    process.stdout.close()
    process.stderr.close()
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit("%s failed:\n%s%s" % (" ".join(command), out.decode()[-2000:], err.decode()[-2000:]))
    return seconds, usage.ru_maxrss / 1024


def spread(values, unit):
    return "min %s  median %s  max %s" % tuple(unit % v for v in (min(values), statistics.median(values), max(values)))


def bench(name, reference, runs, workdir):
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="2")
    pb = workdir / (name + ".pb")
    done = subprocess.run([sys.executable, str(FREEZE), name, str(pb)], capture_output=True, text=True, cwd=workdir,
                          env=env)
    if done.returncode != 0:
        raise SystemExit(done.stderr[-3000:])
    info = json.loads(done.stdout.strip().splitlines()[-1])
    weights = int(subprocess.run([sys.executable, "-c", WEIGHT_BYTES, str(pb)], capture_output=True, text=True,
                                 check=True, env=env).stdout)
    npuc_env = dict(env, PYTHONPATH=os.pathsep.join(filter(None, [str(ROOT), env.get("PYTHONPATH")])))
    npuc = [sys.executable, "-m", "npu_compiler", "--model", str(pb), "--input",
            "%s=%s" % (info["input"], ",".join(map(str, info["shape"]))), "--output", info["outputs"][0],
            "-o", str(workdir / (name + ".bin")), "--quiet"]
    bare = [str(reference), "-c", "import tensorflow"]
    pairs = [(timed(bare, workdir, env), timed(npuc, workdir, npuc_env)) for _ in range(runs)]
    bare_s, npuc_s = [b[0] for b, _ in pairs], [n[0] for _, n in pairs]
    bare_mb, npuc_mb = [b[1] for b, _ in pairs], [n[1] for _, n in pairs]
    above = statistics.median(npuc_mb) - statistics.median(bare_mb)
    weight_mb = weights / 2**20
    print("%s (input %s), %d paired runs" % (name, info["shape"], runs))
    print("  bare import tensorflow  %s   peak %s" % (spread(bare_s, "%.2f s"), spread(bare_mb, "%.0f MiB")))
    print("  npuc                    %s   peak %s" % (spread(npuc_s, "%.2f s"), spread(npuc_mb, "%.0f MiB")))
    print("  time ratio npuc / bare: %.2f x of the medians; pairs %s   (goal <= 1.10)"
          % (statistics.median(npuc_s) / statistics.median(bare_s),
             spread([n / b for b, n in zip(bare_s, npuc_s)], "%.2f")))
    print("  peak above the bare import: %+.1f MiB = %.1f x the float32 weights (%.1f MiB)   (goal <= 2)"
          % (above, above / weight_mb, weight_mb))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("models", nargs="*", default=["mobilenet_v1", "mobilenet_v2"])
    p.add_argument("--runs", type=int, default=7)
    p.add_argument("--venv", type=pathlib.Path, default=DEFAULT_VENV)
    args = p.parse_args()
    reference = reference_python(args.venv)
    with tempfile.TemporaryDirectory(prefix="npu-cold-") as tmp:
        for name in args.models:
            bench(name, reference, args.runs, pathlib.Path(tmp))


if __name__ == "__main__":
    main()
