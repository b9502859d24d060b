"""The first-generation compile of a chain of convolutions, microseconds per operator by
stage, at 1,000 and 10,000 convolutions.

    python bench/d100_conv_chain.py            (both sizes, each in a process of its own)

The model: x [1, 2, 6, 6] (NCHW), then N channel-first 3x3 SAME convolutions, each with a
weight constant of its own (a weight has one reader) and each writing the padded copy of
its input and one convolution command. Timing as `d100_chain` says; a compile whose cost
grows linearly with the chain keeps every stage within 1.2 in the last column.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import d100_chain  # noqa: E402

SIZES = (1000, 10000)


def conv_chain(n, shape, data_format):
    """A GraphDef of x `shape`, then n 3x3 SAME convolutions in `data_format`, each with a
    weight constant of its own."""
    from tensorflow.core.framework import graph_pb2, types_pb2
    import numpy as np
    import tensorflow as tf
    channels = shape[1] if data_format == "NCHW" else shape[3]
    g = graph_pb2.GraphDef()
    x = g.node.add(name="x", op="Placeholder")
    x.attr["dtype"].type = types_pb2.DT_FLOAT
    x.attr["shape"].shape.CopyFrom(tf.TensorShape(shape).as_proto())
    weights = tf.make_tensor_proto(
        np.random.default_rng(0).uniform(-0.5, 0.5, (3, 3, channels, channels)).astype(np.float32))
    prev = "x"
    for i in range(n):
        w = g.node.add(name="w%d" % i, op="Const")
        w.attr["dtype"].type = types_pb2.DT_FLOAT
        w.attr["value"].tensor.CopyFrom(weights)
        conv = g.node.add(name="conv%d" % i, op="Conv2D", input=[prev, w.name])
        conv.attr["T"].type = types_pb2.DT_FLOAT
        conv.attr["padding"].s = b"SAME"
        conv.attr["data_format"].s = data_format.encode()
        conv.attr["strides"].list.i.extend([1, 1, 1, 1])
        conv.attr["dilations"].list.i.extend([1, 1, 1, 1])
        prev = conv.name
    return g


def graph_def(n):
    return conv_chain(n, [1, 2, 6, 6], "NCHW"), ["conv%d" % (n - 1)]


def per_operator(n):
    return d100_chain.per_operator(graph_def, n, [1, 2, 6, 6], n)


if __name__ == "__main__":
    d100_chain.main(__file__, SIZES, per_operator)
