"""The first-generation compile of a chain of run-time conditionals, microseconds per
operator by stage, at 1,000 and 10,000 operators.

    python bench/d100_cond_chain.py            (both sizes, each in a process of its own)

The model: x [1, 4], then N / 6 conditionals as `tf.cond(tf.reduce_sum(v) < 0, v * 2,
v + 1)` writes them in control flow v1: a Sum, a Less, a Switch (its two ports, a loop wait
point before it), the Mul and the Add of the branches and the Merge that joins them (one
copy a branch); the constants are shared. Each size is compiled as npuc compiles (the
imports taken out of the cycle collector's scans, the collector paused while the entries
run), best of three; the stages are the d100 driver's `stage_seconds`, then the parcel. The
last column sets the 10,000-operator figure against the 1,000-operator one: a compile whose
cost grows linearly with the chain keeps every stage within 1.2.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import d100_chain  # noqa: E402

SIZES = (1000, 10000)
PER_CONDITIONAL = 6


def graph_def(n):
    from tensorflow.core.framework import graph_pb2, types_pb2
    import numpy as np
    import tensorflow as tf
    g = graph_pb2.GraphDef()
    f = types_pb2.DT_FLOAT

    def node(name, op, inputs=(), **types):
        d = g.node.add(name=name, op=op, input=list(inputs))
        for key, value in types.items():
            d.attr[key].type = value
        return d

    def const(name, value, dtype):
        c = node(name, "Const", dtype=dtype)
        c.attr["value"].tensor.CopyFrom(tf.make_tensor_proto(value))

    x = node("x", "Placeholder", dtype=f)
    x.attr["shape"].shape.CopyFrom(tf.TensorShape([1, 4]).as_proto())
    const("axes", np.array([0, 1], np.int32), types_pb2.DT_INT32)
    for name, value in (("zero", 0.0), ("one", 1.0), ("two", 2.0)):
        const(name, np.float32(value), f)
    prev = "x"
    for i in range(n // PER_CONDITIONAL):
        c = "c%d/" % i
        node(c + "Sum", "Sum", [prev, "axes"], T=f, Tidx=types_pb2.DT_INT32).attr["keep_dims"].b = False
        node(c + "Less", "Less", [c + "Sum", "zero"], T=f)
        node(c + "Switch", "Switch", [prev, c + "Less"], T=f)
        node(c + "mul", "Mul", [c + "Switch:1", "two"], T=f)
        node(c + "add", "AddV2", [c + "Switch", "one"], T=f)
        merge = node(c + "Merge", "Merge", [c + "add", c + "mul"], T=f)
        merge.attr["N"].i = 2
        prev = c + "Merge"
    node("out", "Identity", [prev], T=f)
    return g, ["out"]


def per_operator(n):
    # each conditional writes the Sum's, Less's, the Switch's, its ports' and wait's, the
    # branches' and the copies' commands
    return d100_chain.per_operator(graph_def, n, [1, 4], n // PER_CONDITIONAL * 6)


if __name__ == "__main__":
    d100_chain.main(__file__, SIZES, per_operator)
