"""Weight preparation of the compute operators against memcpy of the same bytes.

    tools/build-inplace.sh && PYTHONPATH=$PWD python bench/op_weight_prep.py

For a 3x3x256x256 convolution (OpsConv2D over a [1, 16, 16, 256] input) and a 4096x4096
matrix multiply (OpsMatMul over a [16, 4096] input), each with a float32 constant weight
as a frozen graph carries it, two spans are timed, each set against memcpy (numpy copying
the weight's float32 bytes into a new array):

  update_weights   the operator's hook, the step the compile driver runs (layout in
                   MAC-array order, the laid-out values becoming the weight's value and
                   their fp16 codes its hardware form), on a freshly decoded constant;
  from the node    the whole weight path: the Const built from its GraphDef node (the
                   tensor content read and decoded, its fp16 codes), then the hook.

Each time is the best of several runs (the hook lays a constant out only once, so each
run decodes a fresh constant). Reading the node's tensor content makes the protobuf
library copy its bytes once; that copy is part of the second span.

Peak memory: the growth of the resident set's high-water mark over each span, over the
weight's float32 bytes, measured in a child process per case and span (the kernel's peak
counter is reset just before the span). The child allocates every block of 64 KiB or more
with pages of its own (MALLOC_MMAP_THRESHOLD_), so what a span allocates shows even where
the allocator could have served it from memory freed before.
"""

import os
import subprocess
import sys
import time

import numpy as np

RUNS = 5
CASES = {
    "conv": ("Conv2D 3x3x256x256", [3, 3, 256, 256], [1, 16, 16, 256]),
    "matmul": ("MatMul 4096x4096", [4096, 4096], [16, 4096]),
}


def operators(case):
    """(operator, weight constant) wired from a TensorFlow graph of the case."""
    import npu_compiler.v150.graphdef_layers as gl
    from npu_compiler.v120.reference_tracker import ReferenceTracker
    tf = gl.tf
    _, wshape, dshape = CASES[case]
    weight = np.random.default_rng(0).standard_normal(wshape).astype(np.float32)
    with tf.Graph().as_default() as graph:
        x = tf.placeholder(tf.float32, dshape, name="x")
        w = tf.constant(weight, name="w")
        if case == "conv":
            tf.nn.conv2d(x, w, [1, 1, 1, 1], "SAME", name="op")
        else:
            tf.matmul(x, w, name="op")
    nodes = {n.name: n for n in graph.as_graph_def().node}
    tracker = ReferenceTracker()

    def make():
        p = gl.OpsPlaceholder("x", nodes["x"].attr, tracker)
        p.gen_shape(dshape)
        c = gl.OpsConst("w", nodes["w"].attr, tracker)
        c.gen_shape()
        c.prepare_content()
        op = (gl.OpsConv2D if case == "conv" else gl.OpsMatMul)("op", nodes["op"].attr, tracker)
        op.input_ops = [p, c]
        assert op.gen_shape()
        return op, c
    return make, weight


def best_of(run):
    """The best time of `run() -> seconds` over RUNS runs."""
    return min(run() for _ in range(RUNS))


def timing(case):
    make, weight = operators(case)

    def hook():
        op, const = make()
        start = time.perf_counter()
        op.update_weights()
        elapsed = time.perf_counter() - start
        assert len(const.hard_value) >= weight.size
        return elapsed

    def from_node():
        start = time.perf_counter()
        op, const = make()
        op.update_weights()
        elapsed = time.perf_counter() - start
        assert len(const.hard_value) >= weight.size
        return elapsed

    def memcpy():
        start = time.perf_counter()
        copy = weight.copy()
        elapsed = time.perf_counter() - start
        del copy
        return elapsed
    return weight.nbytes, best_of(hook), best_of(from_node), best_of(memcpy)


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field + " not in /proc/self/status")


def peak_child(case, span):
    """Runs in a child: prints the span's peak growth over the weight's float32 bytes."""
    make, weight = operators(case)
    if span == "hook":
        op, const = make()
    rss = status_kb("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the high-water mark to the current resident set
    if span != "hook":
        op, const = make()
    op.update_weights()
    peak = status_kb("VmHWM")
    print("%.3f" % ((peak - rss) * 1024 / weight.nbytes))


def peak(case, span):
    # Every block of 64 KiB or more gets pages of its own, so memory a span allocates shows
    # in the resident set even where the allocator could have reused freed memory.
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536")
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--peak", case, span], capture_output=True,
                         text=True, check=True, env=env).stdout.split()
    return float(out[-1])


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--peak":
        peak_child(sys.argv[2], sys.argv[3])
        return
    print("Operator weight preparation against memcpy of the weight's float32 bytes (goal >= 0.25 x memcpy)")
    for case, (label, _, _) in CASES.items():
        nbytes, hook_s, node_s, copy_s = timing(case)
        print("  %-18s %6.1f MB  memcpy %.4f s" % (label, nbytes / 1e6, copy_s))
        for span, seconds in (("update_weights", hook_s), ("from the node", node_s)):
            print("    %-15s %.4f s  ratio %.2f x memcpy  peak %.2f x weight bytes"
                  % (span, seconds, copy_s / seconds, peak(case, "hook" if span == "update_weights" else "node")))


if __name__ == "__main__":
    main()
