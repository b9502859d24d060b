"""Per-operator compile overhead of the TensorFlow compile driver on a wide graph.

The graph: one placeholder read by N Identity outputs, so the operator list holds the
placeholder, N Identity operators and N output copies (each copy writes one command).
The driver's entries (`process_ops`, then `pack_into_parcel`) are timed as the command
line runs them, and compared with the part of the same compile that is TensorFlow's own
work on the graph (parsing the file and the two graph transforms), which no change of the
driver can make faster.

Run: python bench/compile_overhead.py [N]
"""
import contextlib
import gc
import io
import os
import sys
import tempfile
import time

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
REPEAT = 5


def write_graph(path, n):
    import tensorflow as tf
    tf1 = tf.compat.v1
    graph = tf.Graph()
    with graph.as_default():
        x = tf1.placeholder(tf.float32, [1, 4, 4, 8], name="input")
        for i in range(n):
            tf.identity(x, name="out%d" % i)
    with open(path, "wb") as f:
        f.write(graph.as_graph_def().SerializeToString())


def best(fn):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    workdir = tempfile.mkdtemp(prefix="npu-bench-")
    path = os.path.join(workdir, "wide.pb")
    write_graph(path, N)
    from npu_compiler.v120.config import Config
    Config.CONFIG_DIR, Config.MODEL_FILE = workdir, "wide.pb"
    Config.INPUT_OPS = {"input": [1, 4, 4, 8]}
    Config.OUTPUT_OPS = ["out%d" % i for i in range(N)]
    import npu_compiler.v120.graphdef_driver as gd
    from npu_compiler.platform.graph_transforms import TransformGraph

    state = {}

    def compile_once():
        driver = gd.CompileDriver()
        with contextlib.redirect_stdout(io.StringIO()):
            driver.process_ops()
            driver.pack_into_parcel()
        state["ops"] = len(driver._ops)

    def tensorflow_part():
        graph_def = gd.graph_pb2.GraphDef()
        with open(path, "rb") as f:
            graph_def.ParseFromString(f.read())
        for _ in range(2):
            graph_def = TransformGraph(graph_def, ["input"], Config.OUTPUT_OPS, ["strip_unused_nodes", "fold_constants"])

    # Time the host's cyclic garbage collector spends inside a compile: the operators are
    # host objects, and every full collection also walks everything TensorFlow holds.
    collecting = {"start": 0.0, "total": 0.0}

    def on_gc(phase, info):
        if phase == "start":
            collecting["start"] = time.perf_counter()
        else:
            collecting["total"] += time.perf_counter() - collecting["start"]

    compile_once()  # warm: imports, first-use bindings
    runs = []
    gc.callbacks.append(on_gc)
    for _ in range(REPEAT):
        collecting["total"] = 0.0
        start = time.perf_counter()
        compile_once()
        runs.append((time.perf_counter() - start, collecting["total"]))
    gc.callbacks.remove(on_gc)
    t_compile, t_gc = min(runs)
    t_tf = best(tensorflow_part)
    ops = state["ops"]
    print("compile of %d Identity outputs: %d operators" % (N, ops))
    print("  process_ops + pack_into_parcel:   %8.1f ms   %6.1f us per operator" % (t_compile * 1e3, t_compile / ops * 1e6))
    print("  of which the host's garbage collector:   %8.1f ms" % (t_gc * 1e3))
    print("  TensorFlow's share (parse, 2 transforms): %8.1f ms   %6.1f us per operator" % (t_tf * 1e3, t_tf / ops * 1e6))
    print("  driver beyond TensorFlow's share: %8.1f ms   %6.1f us per operator   (whole compile = %.2fx TensorFlow's share)"
          % ((t_compile - t_tf) * 1e3, (t_compile - t_tf) / ops * 1e6, t_compile / t_tf))


if __name__ == "__main__":
    main()
