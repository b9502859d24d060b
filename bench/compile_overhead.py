"""Per-operator compile overhead of the TensorFlow compile driver on a wide graph.

The graph: one placeholder read by N Identity outputs, so the operator list holds the
placeholder, N Identity operators and N output copies (each copy writes one command).
The driver's entries (`process_ops`, then `pack_into_parcel`) are timed as the command
line runs them: after the imports as npuc makes them (`cli._import_compiler`: TensorFlow
without the packages only Keras would load, what the imports made frozen out of the cycle
collector's scans, large blocks mapped on their own), the collector paused while the
entries run, the graph kept without its constants' contents (`keep_graph=False`); each
timed compile starts with the garbage of the one before it collected, as npuc's one
compile per process does. The sizes are timed in one process, taking turns (each size's
turn compiles about as many outputs as the largest graph has), ROUNDS times over, and each
size's time is the mean compile of its fastest turn: on a shared machine whose speed drifts
by tens of per cent over a minute, sizes timed one after another (each in a process of its
own) compared the machine's moments more than the compile's sizes (ratios from 1.0 to 1.6
on one build), and the fastest single compile favoured the small graphs, whose short
compiles catch the machine's fastest moments. They are compared with reading the graph
before the driver's passes: parsing the file (TensorFlow's protobuf) and the graph-transform
tool's two transforms (`TransformGraph`, which runs the loader's C++ strip and constant
folding, each on a reading of its own).

The peak resident memory a compile adds is measured too, twice: as npuc runs (Python's
small-object allocator), and with every allocation through malloc (PYTHONMALLOC=malloc),
each size in a process of its own. The measuring process holds no reusable garbage of its
own making when the compile starts: memory it freed before would be filled by the compile
at no cost in resident memory (Python's allocator keeps the free pools of its arenas
resident, malloc the free chunks between its blocks), a fixed share that makes a small graph
look cheaper per operator. So the graphs are written by a process of their own (building a
graph with TensorFlow frees its Python objects: written in the measuring process, the
compile reused about 1 MiB of them, which made 201 operators cost 1.5 KiB each against
2.4 at 20,001), and what earlier compiles freed is collected and given back first (malloc_trim).
One effect stays: the first compile of a process pays first-use costs (names bound at first
read and the modules they import, some 2.6 MiB whatever the graph), which npuc's one compile
pays too but which are no operator's cost, so a warm-up compile runs first. It compiles the
smallest graph (one output: three operators), so that what it frees for the measured
compile to reuse is a few tens of KiB. The time and memory added per operator from one
size to the next are the compile's own cost of an operator, without what every compile pays
whatever its size (reading the file, the graph transforms, the bandwidth table: about 2
ms, 10 us per operator of the smallest graph).

Run: python bench/compile_overhead.py          (100, 1,000 and 10,000 outputs: the times in
                                                one process, the sizes taking turns; each
                                                size's memory in a process of its own; time
                                                and memory per operator should stay flat
                                                within 20%)
     python bench/compile_overhead.py N        (one size, in this process; its graphs written
                                                by a process of their own)
     python bench/compile_overhead.py N --memory   (its memory only)
     python bench/compile_overhead.py N --graphs DIR   (the graphs DIR holds: wide<n>.pb)
     python bench/compile_overhead.py --times n... --graphs DIR   (the sizes' times, in turns)
     python bench/compile_overhead.py --write DIR n...  (writes the graphs of n outputs)
"""
import contextlib
import ctypes
import gc
import io
import json
import os
import subprocess
import sys
import tempfile
import time

# The compiler of this source tree (built in place), not an installed one.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

SIZES = (100, 1000, 10000)
WARM_UP = 1  # the outputs of the graph the first compile of a measuring process runs
REPEAT = 5
ROUNDS = 10  # turns of the sizes' compiles when all are timed


def graph_path(workdir, n):
    return os.path.join(workdir, "wide%d.pb" % n)


def wide_graph(n):
    """One placeholder "input" [1, 4, 4, 8] read by n Identity nodes out0 ... out<n-1>."""
    import tensorflow as tf
    tf1 = tf.compat.v1
    graph = tf.Graph()
    with graph.as_default():
        x = tf1.placeholder(tf.float32, [1, 4, 4, 8], name="input")
        for i in range(n):
            tf.identity(x, name="out%d" % i)
    return graph.as_graph_def()


def write_graph(path, n):
    with open(path, "wb") as f:
        f.write(wide_graph(n).SerializeToString())


def write_graphs(workdir, sizes):
    """Writes the graph of each of `sizes` outputs into `workdir`, in a process of its own:
    building a graph with TensorFlow frees memory (its Python objects) that a compile in the
    same process would reuse at no cost in resident memory."""
    subprocess.run([sys.executable, __file__, "--write", workdir, *map(str, sizes)], check=True,
                   env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="2"))


def best(fn):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def resident_kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def compile_memory(compile_once):
    """The peak resident memory one compile adds, in bytes: the peak is reset first
    (Linux's clear_refs), so only this compile's counts, and the memory that earlier
    compiles freed is given back to the system first (glibc's malloc_trim), so the compile
    counts what it uses, not what it finds free."""
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = resident_kib("VmRSS")
    compile_once()
    return (resident_kib("VmHWM") - before) * 1024


def use_graph(workdir, n):
    """Sets Config to compile the graph of `n` outputs; its path."""
    from npu_compiler.v120.config import Config
    Config.CONFIG_DIR, Config.MODEL_FILE = workdir, os.path.basename(graph_path(workdir, n))
    Config.INPUT_OPS = {"input": [1, 4, 4, 8]}
    Config.OUTPUT_OPS = ["out%d" % i for i in range(n)]
    return graph_path(workdir, n)


class Compiles:
    """The compiles of one measuring process, over the graphs in `workdir`, after the
    imports as npuc makes them: TensorFlow without Keras' optional packages, the target's
    modules, what they made frozen out of the collector's scans, large blocks mapped on
    their own. A first compile pays the first-use costs (names bound at first read, their
    modules), on the smallest graph, so that it leaves the least for a measured compile to
    reuse."""

    def __init__(self, workdir):
        from npu_compiler import cli
        cli._import_compiler()
        import npu_compiler.v120.graphdef_driver as gd
        from npu_compiler.lean_import import collector_paused
        from npu_compiler.platform.graph_transforms import TransformGraph
        self.workdir, self.gd, self.paused, self.transform = workdir, gd, collector_paused, TransformGraph
        self.ops = 0
        # Time the host's cyclic garbage collector spends inside a compile (the young
        # collection that starts as the collector comes back on after the entries).
        self.collecting = {"start": 0.0, "total": 0.0}
        self.use(WARM_UP)
        self.compile_once()

    def use(self, n):
        self.n, self.path = n, use_graph(self.workdir, n)

    def compile_once(self):
        driver = self.gd.CompileDriver()
        with contextlib.redirect_stdout(io.StringIO()), self.paused():
            driver.process_ops(keep_graph=False)
            driver.pack_into_parcel()
        self.ops = len(driver._ops)

    def timed_compile(self):
        """(seconds, of which the collector's) of one compile, the garbage of the one
        before collected first, as npuc's one compile per process finds none."""
        gc.collect()
        self.collecting["total"] = 0.0
        gc.callbacks.append(self.on_gc)
        try:
            start = time.perf_counter()
            self.compile_once()
            return time.perf_counter() - start, self.collecting["total"]
        finally:
            gc.callbacks.remove(self.on_gc)

    def on_gc(self, phase, info):
        if phase == "start":
            self.collecting["start"] = time.perf_counter()
        else:
            self.collecting["total"] += time.perf_counter() - self.collecting["start"]

    def tensorflow_part(self):
        """Seconds of reading the graph before the driver's passes: the parse and the two
        graph transforms, best of REPEAT."""
        from npu_compiler.v120.config import Config

        def run():
            graph_def = self.gd.graph_pb2.GraphDef()
            with open(self.path, "rb") as f:
                graph_def.ParseFromString(f.read())
            for _ in range(2):
                graph_def = self.transform(graph_def, ["input"], Config.OUTPUT_OPS, ["strip_unused_nodes", "fold_constants"])
        return best(run)


def measure(N, workdir, timed=True):
    """One size measured in this process: the memory of its first compile (which later
    compiles would find already allocated), then its fastest of REPEAT compiles."""
    c = Compiles(workdir)
    c.use(N)
    memory = compile_memory(c.compile_once)
    if not timed:
        return {"n": N, "ops": c.ops, "memory": memory}
    t_compile, t_gc = min(c.timed_compile() for _ in range(REPEAT))
    return {"n": N, "ops": c.ops, "compile": t_compile, "gc": t_gc, "tensorflow": c.tensorflow_part(), "memory": memory}


def measure_times(workdir, sizes):
    """The sizes timed in this one process, taking turns, ROUNDS times over: a change in
    the machine's load while the bench runs weighs on every size alike. Every size's turn
    compiles about as many outputs as the largest size (that graph once, a small one many times), so
    that each turn spans about the same stretch of the machine's time, and each size's time
    is the mean compile of its fastest turn (the load only ever adds). The fastest single
    compile would favour the small graphs: their many short compiles catch the machine's
    fastest moments, which a long compile averages over (on this machine the fastest of 600
    compiles of 201 operators took 62 us per operator, their median 114, the mean of their
    fastest turn 113)."""
    c = Compiles(workdir)
    fastest = {}
    for _ in range(ROUNDS):
        for n in sizes:
            c.use(n)
            compiles = max(1, max(sizes) // n)
            turn = [c.timed_compile() for _ in range(compiles)]
            seconds = sum(t for t, _ in turn) / compiles
            if n not in fastest or seconds < fastest[n]["compile"]:
                fastest[n] = {"n": n, "ops": c.ops, "compile": seconds, "gc": sum(g for _, g in turn) / compiles}
    for n in sizes:
        c.use(n)
        fastest[n]["tensorflow"] = c.tensorflow_part()
    return [fastest[n] for n in sizes]


def report(r):
    ops, t_compile, t_tf = r["ops"], r["compile"], r["tensorflow"]
    print("compile of %d Identity outputs: %d operators" % (r["n"], ops))
    print("  process_ops + pack_into_parcel:   %8.1f ms   %6.1f us per operator" % (t_compile * 1e3, t_compile / ops * 1e6))
    print("  of which the host's garbage collector:   %8.1f ms" % (r["gc"] * 1e3))
    print("  peak memory the compile adds:     %8.1f MiB  %6.2f KiB per operator" % (r["memory"] / 2**20,
                                                                                   r["memory"] / ops / 1024))
    print("  reading share (parse, 2 transforms): %8.1f ms   %6.1f us per operator" % (t_tf * 1e3, t_tf / ops * 1e6))
    print("  driver beyond the reading share: %8.1f ms   %6.1f us per operator   (whole compile = %.2fx the reading share)"
          % ((t_compile - t_tf) * 1e3, (t_compile - t_tf) / ops * 1e6, t_compile / t_tf))


def run_json(workdir, *args, **env):
    """The last line of a run of this bench in a process of its own over the graphs in
    `workdir`, as JSON; the lines before it printed."""
    done = subprocess.run([sys.executable, __file__, *args, "--graphs", workdir], capture_output=True, text=True,
                          env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="2", **env))
    if done.returncode != 0:
        raise SystemExit(done.stderr[-3000:])
    lines = done.stdout.strip().splitlines()
    if lines[:-1]:
        print("\n".join(lines[:-1]))
    return json.loads(lines[-1])


def main():
    if sys.argv[1:2] == ["--write"]:
        for n in map(int, sys.argv[3:]):
            write_graph(graph_path(sys.argv[2], n), n)
        return
    if sys.argv[1:2] == ["--times"]:
        options = sys.argv[2:]
        workdir = options[options.index("--graphs") + 1]
        sizes = [int(n) for n in options[:options.index("--graphs")]]
        print(json.dumps(measure_times(workdir, sizes)))
        return
    if len(sys.argv) > 1:
        options = sys.argv[2:]
        timed = "--memory" not in options
        n = int(sys.argv[1])
        if "--graphs" in options:
            result = measure(n, options[options.index("--graphs") + 1], timed)
        else:
            with tempfile.TemporaryDirectory(prefix="npu-bench-") as workdir:
                write_graphs(workdir, (WARM_UP, n))
                result = measure(n, workdir, timed)
        if timed:
            report(result)
        print(json.dumps(result))
        return
    with tempfile.TemporaryDirectory(prefix="npu-bench-") as workdir:
        write_graphs(workdir, (WARM_UP,) + SIZES)
        # Time in one process, the sizes taking turns; memory in a process per size, as npuc
        # runs and with every allocation through malloc.
        times = run_json(workdir, "--times", *map(str, SIZES))
        memory = [run_json(workdir, str(n), "--memory") for n in SIZES]
        results = [dict(t, memory=m["memory"]) for t, m in zip(times, memory)]
        for r in results:
            report(r)
        through_malloc = [run_json(workdir, str(n), "--memory", PYTHONMALLOC="malloc") for n in SIZES]
    for what, key, rows in (("time", "compile", results), ("memory", "memory", results),
                            ("memory through malloc", "memory", through_malloc)):
        text = (lambda v: "%.1f us" % (v * 1e6)) if key == "compile" else (lambda v: "%.2f KiB" % (v / 1024))
        per_op = [r[key] / r["ops"] for r in rows]
        print("%s per operator at %s operators: %s; largest / smallest %.2f (goal <= 1.20)"
              % (what, " / ".join(str(r["ops"]) for r in rows), " / ".join(text(v) for v in per_op),
                 max(per_op) / min(per_op)))
        # What an operator adds from one size to the next: the compile's own cost of an
        # operator, without what every compile pays whatever its size (reading the file,
        # the graph transforms, the bandwidth table), which weighs most on the smallest.
        added = [(b[key] - a[key]) / (b["ops"] - a["ops"]) for a, b in zip(rows, rows[1:])]
        print("  added per operator from %s operators: %s; largest / smallest %.2f"
              % (" / ".join("%d to %d" % (a["ops"], b["ops"]) for a, b in zip(rows, rows[1:])),
                 " / ".join(text(v) for v in added), max(added) / min(added)))


if __name__ == "__main__":
    main()
