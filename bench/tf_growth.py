"""TensorFlow compiles whose cost grew with the graph, set side by side across trees: one
compile a process, each tree's interpreter in turn, in interleaved rounds (bench/tree_rounds.py).

    python bench/tf_growth.py --trees PYTHON ... [--rounds 3] [--cases chain,outputs,whole]

Each PYTHON runs its own tree's package: a virtual environment with that tree installed, or
a script that runs this interpreter with the tree on its path (PYTHONPATH=<tree> exec python
"$@"), nothing of this tree put on its path. The cases:

- `chain`: a chain of reshapes and identities on v120 (`tf.reshape(y, [1, 4])` then
  `tf.identity`, repeated; one input [1, 4]) of 2,000 and 16,000 Reshape and Identity
  nodes. Each operator is a view of the one before: a compile that stays linear keeps the
  time per node flat from the shorter chain to the longer.
- `outputs`: one placeholder [1, 4, 4, 8] read by N Identity outputs, N = 1,000 / 10,000 /
  20,000, on v120 and d180, the outputs those nothing reads (none named on the command
  line): one separate output each, the time per output flat.
- `whole`: whole npuc processes on d100 (`python -P -m npu_compiler`, as the launcher runs
  it): Keras's GRU unrolled over 1,000 steps (tests/models/freeze_models.py's
  `keras_gru_1000`, 16,998 operators) and a chain of 5,000 channel-first 3x3 convolutions
  (bench/d100_conv_chain.py's graph), from the start of the process to its end.

`chain` and `outputs` run the command line's `main` in the measuring process after the
target's imports (as npuc makes them), timing the call; the stages are the driver's own
(`stage_seconds`). The models are written once, by this interpreter, before the rounds.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tree_rounds import median, print_side_by_side, tree_rounds  # noqa: E402

GRAPHS = "NPU_BENCH_GRAPHS"  # where the parent wrote the models, for the rounds' children
CHAIN_NODES = (2000, 16000)
OUTPUTS = (1000, 10000, 20000)
CONVOLUTIONS = 5000


def chain_graph(n):
    """x [1, 4], then n/2 times tf.reshape(y, [1, 4]) and tf.identity: n nodes of the chain."""
    import tensorflow as tf
    tf1 = tf.compat.v1
    graph = tf.Graph()
    with graph.as_default():
        y = tf1.placeholder(tf.float32, [1, 4], name="input")
        for _ in range(n // 2):
            y = tf.identity(tf.reshape(y, [1, 4]))
        tf.identity(y, name="out")
    return graph.as_graph_def()


def write(workdir):
    """Writes every case's model into `workdir`."""
    from compile_overhead import wide_graph
    from d100_conv_chain import conv_chain
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
    for n in CHAIN_NODES:
        with open(os.path.join(workdir, "chain%d.pb" % n), "wb") as f:
            f.write(chain_graph(n).SerializeToString())
    for n in OUTPUTS:
        with open(os.path.join(workdir, "outputs%d.pb" % n), "wb") as f:
            f.write(wide_graph(n).SerializeToString())
    with open(os.path.join(workdir, "conv%d.pb" % CONVOLUTIONS), "wb") as f:
        f.write(conv_chain(CONVOLUTIONS, [1, 2, 6, 6], "NCHW").SerializeToString())
    freeze = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "models",
                          "freeze_models.py")
    done = subprocess.run([sys.executable, freeze, "keras_gru_1000", os.path.join(workdir, "gru1000.pb")],
                          capture_output=True, text=True, check=True)
    with open(os.path.join(workdir, "gru1000.json"), "w") as f:
        f.write(done.stdout.strip().splitlines()[-1])


def npuc_args(case, workdir, out):
    kind, target, n = case[0], case[1], int(case[2])
    if kind == "chain":
        return ["--model", os.path.join(workdir, "chain%d.pb" % n), "--input", "input=1,4", "--output", "out",
                "--target", target, "-o", out, "--quiet"]
    if kind == "outputs":
        # the outputs are the nodes nothing reads (named one by one, argparse's own handling
        # of 20,000 options grows with their square: 15 s)
        return ["--model", os.path.join(workdir, "outputs%d.pb" % n), "--input", "input=1,4,4,8",
                "--target", target, "-o", out, "--quiet"]
    if kind == "gru":
        with open(os.path.join(workdir, "gru1000.json")) as f:
            info = json.load(f)
        return ["--model", os.path.join(workdir, "gru1000.pb"), "--input",
                "%s=%s" % (info["input"], ",".join(map(str, info["shape"]))), "--output", info["outputs"][0],
                "--target", target, "-o", out, "--quiet"]
    if kind == "conv":
        return ["--model", os.path.join(workdir, "conv%d.pb" % n), "--input", "x=1,2,6,6", "--output",
                "conv%d" % (n - 1), "--target", target, "-o", out, "--quiet"]
    raise SystemExit("no case %s" % kind)


def one(case):
    """One compile of `case` in this process ("chain", "outputs") or as a process of its own
    ("gru", "conv"); prints its record."""
    workdir = os.environ[GRAPHS]
    with tempfile.TemporaryDirectory(prefix="npu-bench-") as tmp:
        args = npuc_args(case, workdir, os.path.join(tmp, "m.bin"))
        if case[0] in ("gru", "conv"):
            env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="2")
            start = time.perf_counter()
            done = subprocess.run([sys.executable, "-P", "-m", "npu_compiler", *args], capture_output=True,
                                  text=True, env=env, cwd=tmp)
            seconds = time.perf_counter() - start
            if done.returncode != 0:
                raise SystemExit(done.stderr[-3000:])
            print(json.dumps({"seconds": seconds, "stages": {}}))
            return
        os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
        from npu_compiler import cli
        cli._import_compiler(case[1])
        drivers = []
        make_driver = cli._driver

        def kept_driver(target):
            drivers.append(make_driver(target))
            return drivers[-1]
        cli._driver = kept_driver
        start = time.perf_counter()
        status = cli.main(args)
        seconds = time.perf_counter() - start
        if status != 0:
            raise SystemExit("status %s" % status)
        stages = dict(getattr(drivers[0], "stage_seconds", {}) or {})
        print(json.dumps({"seconds": seconds, "stages": stages}))


CASES = {
    "chain": [("chain", "v120", n) for n in CHAIN_NODES],
    "outputs": [("outputs", t, n) for t in ("v120", "d180") for n in OUTPUTS],
    "whole": [("gru", "d100", 1000), ("conv", "d100", CONVOLUTIONS)],
}


def main():
    if sys.argv[1:2] == ["--one"]:
        one(sys.argv[2:])
        return
    p = argparse.ArgumentParser()
    p.add_argument("--trees", nargs="+", required=True, metavar="PYTHON")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--cases", default="chain,outputs,whole")
    p.add_argument("--graphs", metavar="DIR", help="where the models are kept: written there unless an earlier run did")
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="npu-bench-") as tmp:
        workdir = args.graphs or tmp
        if not os.path.exists(os.path.join(workdir, "gru1000.json")):
            os.makedirs(workdir, exist_ok=True)
            write(workdir)
        os.environ[GRAPHS] = workdir
        # every child on one core: numpy's BLAS and OpenMP start no pools of threads
        for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
            os.environ.setdefault(name, "1")
        script = os.path.abspath(__file__)
        for kind in args.cases.split(","):
            cases = CASES[kind]
            runs = tree_rounds(script, cases, args.trees, args.rounds)
            if kind != "whole":
                for target in sorted({c[1] for c in cases}):
                    print_side_by_side({py: {c: r[c] for c in cases if c[1] == target} for py, r in runs.items()},
                                       lambda c: "%s %s %d" % (c[0], c[1], int(c[2])), lambda c: int(c[2]),
                                       "node" if kind == "chain" else "output")
            compare(runs, cases, args.trees)


def compare(runs, cases, trees):
    """Each case's median seconds by tree, and each tree's against the first's."""
    for case in cases:
        medians = [median([r["seconds"] for r in runs[py][case]]) for py in trees]
        print("%s: %s" % (" ".join(map(str, case)), "   ".join(
            "%s %.3f s (%.2fx)" % (os.path.basename(py), m, m / medians[0]) for py, m in zip(trees, medians))),
              flush=True)


if __name__ == "__main__":
    main()
