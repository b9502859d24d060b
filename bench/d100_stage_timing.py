"""What the first-generation scaling benchmarks share: one model compiled as npuc compiles it,
timed by stage (best of three), each size in a process of its own, and the table of
microseconds per operator with the largest size set against the smallest.

Not a benchmark of its own: bench/d100_pipeline.py and bench/d100_slice_concat_chain.py use it.
"""
import json
import subprocess
import sys
import time


def per_operator(path, n, check=None):
    """Microseconds per operator of `process_ops`, of each of its stages and of
    `pack_into_parcel` for the model at `path` (Config already set to compile it), best of
    three compiles. What the imports made is taken out of the cycle collector's scans and the
    collector is paused while the entries run, as npuc does. `check(driver)`, when given, runs
    on each compiled driver before it is closed."""
    from npu_compiler.lean_import import collector_paused, freeze_imported, import_tensorflow
    import_tensorflow()
    from npu_compiler.platform.config import Config
    from npu_compiler.d100.ops import OpsFactory
    from npu_compiler.platform.d100_driver import CompileDriver
    from npu_compiler.v120.graphdef_driver import load_frozen_graph
    best = None
    for _ in range(3):
        loaded = load_frozen_graph(path, Config, factory=OpsFactory, target="d100")
        freeze_imported()
        driver = CompileDriver()
        with collector_paused():
            start = time.perf_counter()
            driver.process_ops(graph=loaded)
            total = time.perf_counter() - start
            start = time.perf_counter()
            driver.pack_into_parcel()
            packed = time.perf_counter() - start
        row = {"compile": total}
        row.update(driver.stage_seconds)
        row["parcel"] = packed
        if check is not None:
            check(driver)
        driver.close()
        if best is None or row["compile"] < best["compile"]:
            best = row
    return {stage: seconds / n * 1e6 for stage, seconds in best.items()}


def rows_by_size(script, sizes, *args):
    """`script --per-operator <size> *args` run once for each size, each in a process of its
    own; the JSON row each prints last, by size."""
    rows = {}
    for n in sizes:
        out = subprocess.run([sys.executable, script, "--per-operator", str(n), *args], check=True,
                             capture_output=True, text=True).stdout
        rows[n] = json.loads(out.strip().splitlines()[-1])
    return rows


def show(rows, sizes, title="us/op"):
    """The table: a line a stage, its microseconds per operator at each size and the ratio of
    the largest size's figure to the smallest's."""
    print("%-16s" % title + "".join("%10d" % n for n in sizes) + "   ratio %d/%d" % (sizes[-1], sizes[0]))
    for stage in rows[sizes[0]]:
        first, last = rows[sizes[0]][stage], rows[sizes[-1]][stage]
        print("%-16s" % stage + "".join("%10.1f" % rows[n][stage] for n in sizes) +
              "   %5.2f" % (last / first if first else float("nan")))
