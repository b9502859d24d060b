"""The per-operator timing of first-generation compiles of long operator chains, shared by
the chain benches, and itself the bench of a BiasAdd-Relu chain and of a softmax chain:

    python bench/d100_chain.py [bias_relu] [softmax]
                                          (1,000 and 10,000 operators, each in a process of its own;
                                           default: both chains)

The BiasAdd-Relu chain: x [4, 16], then N / 2 pairs of a BiasAdd of a bias constant of its
own ([16], NHWC: one element-wise command over the rows) and a Relu (one series-fit
command). The softmax chain: x [4, 16], then N / 5 Softmax nodes, each reading the one
before, on the NPU (ACT_FUNC_USE_NPU): each expands into its chain of five operators (the
fit of e^x, four row sums, the self-linked MCU step, four divisions, the last MCU step), so
the compile holds N operators.

Timing: each size compiled as npuc compiles (the imports taken out of the cycle collector's
scans, the collector paused while the entries run), best of three, each size in a process
of its own; the stages are the d100 driver's `stage_seconds`, then the parcel,
in microseconds per operator, and the last column sets the largest size against the
smallest (a compile whose cost grows linearly with the chain keeps every stage within 1.2)."""
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def best_compile(path, n):
    """Microseconds per operator of `process_ops`, of each stage and of `pack_into_parcel`
    for the frozen graph at `path` (Config set for it), best of three compiles, with the
    first compile's `process_ops` and the best repeat's (what one compile leaves for the
    next shows as a repeat slower than the first); and how many operators wrote commands."""
    from npu_compiler.lean_import import collector_paused, freeze_imported
    from npu_compiler.platform.config import Config
    from npu_compiler.d100.ops import OpsFactory
    from npu_compiler.platform.d100_driver import CompileDriver
    from npu_compiler.v120.graphdef_driver import load_frozen_graph
    best, totals = None, []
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
        totals.append(total)
        row = {"compile": total}
        row.update(driver.stage_seconds)
        row["parcel"] = packed
        written = driver.operators_with_commands()
        driver.close()
        if best is None or row["compile"] < best["compile"]:
            best = row
    # the first compile of the process and the best of the repeats after it, whole
    best = dict(best, **{"first compile": totals[0], "repeat compile": min(totals[1:])})
    return {stage: seconds / n * 1e6 for stage, seconds in best.items()}, written


def per_operator(graph_def, n, input_shape, written_at_least):
    """`best_compile` of the chain `graph_def(n)` ((GraphDef, outputs)) with input "x" of
    `input_shape`; at least `written_at_least` operators write commands."""
    from npu_compiler.lean_import import import_tensorflow
    import_tensorflow()
    from npu_compiler.platform.config import Config
    g, outputs = graph_def(n)
    directory = tempfile.mkdtemp()
    with open(os.path.join(directory, "chain.pb"), "wb") as f:
        f.write(g.SerializeToString())
    Config.CONFIG_DIR, Config.MODEL_FILE = directory, "chain.pb"
    Config.INPUT_OPS, Config.OUTPUT_OPS, Config.NRE = {"x": list(input_shape)}, outputs, False
    stages, written = best_compile(os.path.join(directory, "chain.pb"), n)
    assert written >= written_at_least, "%d operators write commands, fewer than %d" % (written, written_at_least)
    return stages


def rows_by_size(script, sizes, *args):
    """`script --per-operator <size> *args` run for each size, each in a process of its own;
    the JSON row each prints last, by size."""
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
    if "repeat compile" in rows[sizes[0]]:
        print("%-16s" % "repeat / first" + "".join(
            "%10.2f" % (rows[n]["repeat compile"] / rows[n]["first compile"]) for n in sizes))


def main(script, sizes, measure):
    """`script --per-operator N` runs `measure(N)` and prints its JSON; without it every size
    runs in a process of its own and the table is printed."""
    if sys.argv[1:2] == ["--per-operator"]:
        print(json.dumps(measure(int(sys.argv[2]))))
        return
    show(rows_by_size(script, sizes), sizes)


SIZES = (1000, 10000)


def bias_relu_graph(n):
    """x [4, 16], then n / 2 BiasAdd-Relu pairs."""
    from tensorflow.core.framework import graph_pb2, types_pb2
    import numpy as np
    import tensorflow as tf
    g = graph_pb2.GraphDef()
    x = g.node.add(name="x", op="Placeholder")
    x.attr["dtype"].type = types_pb2.DT_FLOAT
    x.attr["shape"].shape.CopyFrom(tf.TensorShape([4, 16]).as_proto())
    bias = tf.make_tensor_proto(np.random.default_rng(0).uniform(-0.5, 0.5, 16).astype(np.float32))
    prev = "x"
    for i in range(n // 2):
        b = g.node.add(name="b%d" % i, op="Const")
        b.attr["dtype"].type = types_pb2.DT_FLOAT
        b.attr["value"].tensor.CopyFrom(bias)
        add = g.node.add(name="bias%d" % i, op="BiasAdd", input=[prev, b.name])
        add.attr["T"].type = types_pb2.DT_FLOAT
        add.attr["data_format"].s = b"NHWC"
        relu = g.node.add(name="relu%d" % i, op="Relu", input=[add.name])
        relu.attr["T"].type = types_pb2.DT_FLOAT
        prev = relu.name
    return g, [prev]


def bias_relu_per_operator(n):
    return per_operator(bias_relu_graph, n, [4, 16], n)


def softmax_graph(n):
    """x [4, 16], then n / 5 Softmax nodes in a chain."""
    from tensorflow.core.framework import graph_pb2, types_pb2
    import tensorflow as tf
    g = graph_pb2.GraphDef()
    x = g.node.add(name="x", op="Placeholder")
    x.attr["dtype"].type = types_pb2.DT_FLOAT
    x.attr["shape"].shape.CopyFrom(tf.TensorShape([4, 16]).as_proto())
    prev = "x"
    for i in range(n // 5):
        s = g.node.add(name="softmax%d" % i, op="Softmax", input=[prev])
        s.attr["T"].type = types_pb2.DT_FLOAT
        prev = s.name
    return g, [prev]


def softmax_per_operator(n):
    from npu_compiler.platform.config import Config
    Config.ACT_FUNC_USE_NPU = True
    return per_operator(softmax_graph, n, [4, 16], n // 5 * 5)


CHAINS = {"bias_relu": bias_relu_per_operator, "softmax": softmax_per_operator}

if __name__ == "__main__":
    if sys.argv[1:2] == ["--per-operator"]:
        print(json.dumps(CHAINS[sys.argv[3] if len(sys.argv) > 3 else "bias_relu"](int(sys.argv[2]))))
    else:
        for name in sys.argv[1:] or list(CHAINS):
            show(rows_by_size(__file__, SIZES, name), SIZES, name + " us/op")
