"""The first-generation compile of a chain of slices and concatenations, microseconds per
operator by stage, at 1,000 and 10,000 operators.

    python bench/d100_slice_concat_chain.py            (both sizes, each in a process of its own)

The model: x [1, 8], then N operators alternating a StridedSlice that takes every second
element ([1, 8] -> [1, 4], native slice commands) and a ConcatV2 that joins that slice with
itself ([1, 4] twice -> [1, 8], two matrix copies); the begin, end, strides and axis
constants are shared. Each size is compiled as npuc compiles (the imports taken out of the
cycle collector's scans, the collector paused while the entries run), best of three; the
stages are the d100 driver's `stage_seconds`, then the parcel. The last column sets the
10,000-operator figure against the 1,000-operator one: a compile whose cost grows linearly
with the chain keeps every stage within 1.2.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import d100_chain  # noqa: E402

SIZES = (1000, 10000)


def graph_def(n):
    from tensorflow.core.framework import graph_pb2, types_pb2
    import numpy as np
    import tensorflow as tf
    g = graph_pb2.GraphDef()

    def node(name, op, inputs=(), **types):
        d = g.node.add(name=name, op=op, input=list(inputs))
        for key, value in types.items():
            d.attr[key].type = value
        return d

    x = node("x", "Placeholder", dtype=types_pb2.DT_FLOAT)
    x.attr["shape"].shape.CopyFrom(tf.TensorShape([1, 8]).as_proto())
    for name, values in (("begin", [0, 0]), ("end", [1, 8]), ("strides", [1, 2]), ("axis", 1)):
        c = node(name, "Const", dtype=types_pb2.DT_INT32)
        c.attr["value"].tensor.CopyFrom(tf.make_tensor_proto(np.array(values, np.int32)))
    prev = "x"
    for i in range(n):
        if i % 2 == 0:
            s = node("slice%d" % i, "StridedSlice", [prev, "begin", "end", "strides"], T=types_pb2.DT_FLOAT,
                     Index=types_pb2.DT_INT32)
            for mask in ("begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask", "shrink_axis_mask"):
                s.attr[mask].i = 0
        else:
            s = node("concat%d" % i, "ConcatV2", [prev, prev, "axis"], T=types_pb2.DT_FLOAT, Tidx=types_pb2.DT_INT32)
            s.attr["N"].i = 2
        prev = s.name
    return g, [prev]


def per_operator(n):
    return d100_chain.per_operator(graph_def, n, [1, 8], n)


if __name__ == "__main__":
    d100_chain.main(__file__, SIZES, per_operator)
