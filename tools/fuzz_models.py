"""Fuzzes the compile paths with broken frozen graphs and TorchScript files.

    PYTHONPATH=$PWD python tools/fuzz_models.py --cases 10000 --seed 1 --jobs 2
    PYTHONPATH=$PWD python tools/fuzz_models.py --mode torchscript --cases 7000 --seed 2

TorchScript mode starts from small traced models and changes the zip archive's bytes,
its members (dropped, doubled, renamed outside the root or in another letter case, declared sizes that lie, members
that inflate to gigabytes, tensor records cut short or stored deflated), the pickles (code-running globals, declared lengths beyond the
member, odd opcodes, deep nesting), the integers of the code members' debug records (string
table indices, ranges, offsets) and their tuples (of another kind, one entry short or
long), the `code/` members (nesting of brackets, unary minus
and `+` chains at depths torch's parser does or does not survive, bytes) and the `--input`
text; each case runs npuc's main on it, and a file that compiles is compiled again with
SOURCE_DATE_EPOCH fixed: two images that differ (a weight read from memory no record
filled) are "differing images"; one that torch itself cannot load, or whose forward it
cannot run on inputs of the `--input` shape, is "torch rejects". A line of torch's own words outside the quoted reason is
a foreign error, and so is anything the case leaves beside the model or in its temporary
directory (one of its own).

Each case starts from a small valid graph, changes it (fields of the GraphDef: element
types, huge and negative dimensions, missing and unknown attributes, attribute values of
the wrong kind or encoding, duplicate names, dangling inputs, cycles, operation types,
tensor contents, Identity chains, the counts a graph declares (Tile multiples, Split parts,
TensorArray sizes), a StridedSlice's bounds, strides and masks, control-flow nodes put
between a node and its reader, a convolution's or pooling's strides, dilations, window and
explicit paddings, an operation swapped for another of its inputs' shape, a Const read at
another rank with its values kept; or bytes of the
serialized file), may add a settings file (YAML aliases, deep nesting, bytes that are not
UTF-8, values of the wrong kind or range), and compiles it for one of the three targets (a
fifth on d180, D100_SHARE on d100) with the compile driver and the packer; a graph that
compiles is imported by TensorFlow too, in a process of its own forked from the server, and
one TensorFlow refuses is "tensorflow rejects" ("tensorflow rejects off the path" where the
node it names is none the outputs read); one case in ten instead calls a method of an operator class on an
instance whose shapes are not set yet. Each case runs in a process of its own forked
from a server that has loaded the compiler, TensorFlow and torch, under a limit of address
space and of time. Every case must end as a compile or as a clean error: an AssertionError or
SystemExit (or the driver's IndexError of a name it does not find) whose text is one
"[ERROR] " line of the compiler's own words (or the
driver's two TypeErrors for unsupported types and unmatched inputs, after their
"[ERROR] " lines). Outcome classes:

    compiled, clean error, refusal naming no node (a frozen graph's clean error whose line
    names no node of the graph, nor a file, setting or flag, or ends in one of the internal
    wordings that say no cause, such as "Pad input_ops[1] error!": listed, and grouped by
    wording, not counted as bad),
    foreign error (another exception or TensorFlow's text),
    crash (killed by a signal), hang (time limit), memory blow-up (MemoryError),
    differing images (TorchScript mode: two compiles of one file), tensorflow rejects,
    torch rejects, tensorflow rejects off the path (listed, not counted as bad),
    harness error (the case's process failed before the case ran, a limit it may not set
    among them: listed apart, not the compiler's fault, and the run fails)

The closing table also counts the refusals, the cases whose line is a "[BUG] " one, those
that left a file behind (beside the model, or in the case's own temporary directory: a
foreign error) and the runs whose peak RSS passed 4 GiB.

The test suite runs a short fixed-seed run of the same fuzzer (tests/hardening).
"""

import argparse
import collections
import contextlib
import importlib
import io
import os
import pickle
import random
import re
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

# a case the harness could not run (its process failed before the case began)
HARNESS_ERROR = "harness error"
# a frozen graph's refusal whose line names no node of the graph (and no file, setting or
# flag): counted and listed, since a user cannot tell which node stops the compile
UNNAMED_REFUSAL = "refusal naming no node"
OUTCOMES = ("compiled", "clean error", UNNAMED_REFUSAL, "foreign error", "crash", "hang", "memory blow-up",
            "differing images", "tensorflow rejects", "torch rejects", "tensorflow rejects off the path", HARNESS_ERROR)
# a refusal of a node no output reads is counted, and listed, but the compile needs none of
# it; a harness error says nothing of the compiler: listed apart, and it fails the run
BAD_OUTCOMES = ("foreign error", "crash", "hang", "memory blow-up", "differing images", "tensorflow rejects",
                "torch rejects")

TIME_LIMIT = 20              # seconds per case
MEMORY_MARGIN = 3 << 30      # bytes of address space a case may add to the server's

# Text that never belongs in a message of the compiler: TensorFlow's node markers and
# signatures, tracebacks, the host's recursion limit.
FOREIGN_MARKERS = ("{{node", "NodeDef", "Op<", "Traceback", "tensorflow/", "maximum recursion", "\n")

# The driver's own TypeErrors, each after its "[ERROR] " lines.
DRIVER_TYPE_ERRORS = ("Some op types are not supported!", "Some input_ops are mismatch!")

# TensorFlow itself too: the import of a compiled graph runs in a process forked for it,
# which would spend seconds loading TensorFlow first.
SERVER_MODULES = ["npu_compiler.v120.graphdef_driver", "npu_compiler.d180.compile_driver", "npu_compiler.d180.pack",
                  "npu_compiler.platform.d100_driver", "npu_compiler.platform.torch_driver", "npu_compiler.cli",
                  "tensorflow"]

# torch's own text, which a line may hold only inside the quoted reason it cites.
TORCH_MARKERS = ("PytorchStreamReader", "c10::", "torch/csrc", "aten/src", "~~~~", "^^^^", "Traceback", "File \"",
                 "RuntimeError", "\n")

TARGETS = ("v120", "d180", "d100")
D100_SHARE = 0.35            # of the frozen graphs, when all three targets take part (a fifth on d180)
MODES = ("graph", "torchscript")


# ---- seed graphs ---------------------------------------------------------------------

def _pb():
    from tensorflow.core.framework import graph_pb2, types_pb2
    return graph_pb2, types_pb2


def _node(g, name, op, inputs=()):
    n = g.node.add()
    n.name, n.op = name, op
    n.input.extend(inputs)
    return n


def _placeholder(g, name, dims):
    _, types = _pb()
    n = _node(g, name, "Placeholder")
    n.attr["dtype"].type = types.DT_FLOAT
    for d in dims:
        n.attr["shape"].shape.dim.add().size = d
    return n


def _const(g, name, dims, values, inputs=()):
    _, types = _pb()
    n = _node(g, name, "Const", inputs)
    n.attr["dtype"].type = types.DT_FLOAT
    t = n.attr["value"].tensor
    t.dtype = types.DT_FLOAT
    for d in dims:
        t.tensor_shape.dim.add().size = d
    t.float_val.extend(values)
    return n


def _identity(g, name, inputs):
    _, types = _pb()
    n = _node(g, name, "Identity", inputs)
    n.attr["T"].type = types.DT_FLOAT
    return n


def seed_graphs():
    """(name, GraphDef, inputs, outputs): small graphs the compiler compiles."""
    graph_pb2, types = _pb()
    seeds = []

    g = graph_pb2.GraphDef()
    _placeholder(g, "x", [1, 8])
    _identity(g, "y", ["x"])
    seeds.append(("identity", g, {"x": [1, 8]}, ["y"]))

    g = graph_pb2.GraphDef()
    _placeholder(g, "x", [1, 4])
    _identity(g, "a", ["x"])
    _identity(g, "b", ["a"])
    _identity(g, "y", ["b"])
    _const(g, "c", [2, 4], [0.5])
    _identity(g, "k", ["c"])
    seeds.append(("chain", g, {"x": [1, 4]}, ["y"]))

    # As TensorFlow 2 freezes a function that reads a variable: the output waits on a NoOp.
    g = graph_pb2.GraphDef()
    _placeholder(g, "x", [1, 4])
    _const(g, "Read/ReadVariableOp/resource", [1, 4], [1.0])
    _identity(g, "Identity_1", ["x"])
    _identity(g, "Read/ReadVariableOp", ["Read/ReadVariableOp/resource"])
    _node(g, "NoOp", "NoOp", ["^Read/ReadVariableOp"])
    _identity(g, "Identity_2", ["Identity_1", "^NoOp"])
    seeds.append(("tf2 frozen", g, {"x": [1, 4]}, ["Identity_2"]))

    # Two outputs and a constant that folding evaluates.
    g = graph_pb2.GraphDef()
    _placeholder(g, "x", [1, 2, 2, 4])
    _const(g, "c", [4], [1.0, 2.0, 3.0, 4.0])
    _identity(g, "ci", ["c"])
    n = _node(g, "sum", "AddV2", ["ci", "c"])
    n.attr["T"].type = types.DT_FLOAT
    _identity(g, "y", ["x"])
    _identity(g, "z", ["y"])
    seeds.append(("two outputs", g, {"x": [1, 2, 2, 4]}, ["y", "z"]))

    # Operators with string, integer and list attributes: a pool, a join, a multiply, a Selu.
    g = graph_pb2.GraphDef()
    _placeholder(g, "x", [1, 4, 4, 8])
    n = _node(g, "pool", "MaxPool", ["x"])
    n.attr["T"].type = types.DT_FLOAT
    n.attr["ksize"].list.i.extend([1, 2, 2, 1])
    n.attr["strides"].list.i.extend([1, 2, 2, 1])
    n.attr["padding"].s = b"VALID"
    n.attr["data_format"].s = b"NHWC"
    axis = _node(g, "axis", "Const")
    axis.attr["dtype"].type = types.DT_INT32
    axis.attr["value"].tensor.dtype = types.DT_INT32
    axis.attr["value"].tensor.int_val.append(3)
    n = _node(g, "y", "ConcatV2", ["pool", "pool", "axis"])
    n.attr["T"].type = types.DT_FLOAT
    n.attr["Tidx"].type = types.DT_INT32
    n.attr["N"].i = 2
    seeds.append(("pool concat", g, {"x": [1, 4, 4, 8]}, ["y"]))

    g = graph_pb2.GraphDef()
    _placeholder(g, "x", [1, 8])
    _const(g, "w", [8, 4], [0.25] * 32)
    n = _node(g, "mm", "MatMul", ["x", "w"])
    n.attr["T"].type = types.DT_FLOAT
    n.attr["transpose_a"].b = False
    n.attr["transpose_b"].b = False
    n = _node(g, "y", "Selu", ["mm"])
    n.attr["T"].type = types.DT_FLOAT
    seeds.append(("matmul selu", g, {"x": [1, 8]}, ["y"]))

    # Operators that declare counts: a Tile's multiples, a Split's parts.
    g = graph_pb2.GraphDef()
    _placeholder(g, "x", [1, 4, 4, 8])
    _int_const(g, "multiples", [1, 1, 2, 1])
    n = _node(g, "tile", "Tile", ["x", "multiples"])
    n.attr["T"].type = types.DT_FLOAT
    n.attr["Tmultiples"].type = types.DT_INT32
    _int_const(g, "axis", [3], scalar=True)
    n = _node(g, "split", "Split", ["axis", "tile"])
    n.attr["T"].type = types.DT_FLOAT
    n.attr["num_split"].i = 2
    _identity(g, "y", ["split:1"])
    seeds.append(("tile split", g, {"x": [1, 4, 4, 8]}, ["y"]))

    # An element-wise add behind a slice of its other operand (the whole of it).
    g = graph_pb2.GraphDef()
    _placeholder(g, "x", [1, 8, 8, 4])
    _int_const(g, "begin", [0, 0, 0, 0])
    _int_const(g, "end", [1, 8, 8, 4])
    _int_const(g, "strides", [1, 1, 1, 1])
    n = _node(g, "slice", "StridedSlice", ["x", "begin", "end", "strides"])
    n.attr["T"].type = types.DT_FLOAT
    n.attr["Index"].type = types.DT_INT32
    for mask in SLICE_MASKS:
        n.attr[mask].i = 0
    n = _node(g, "y", "AddV2", ["slice", "x"])
    n.attr["T"].type = types.DT_FLOAT
    seeds.append(("slice add", g, {"x": [1, 8, 8, 4]}, ["y"]))
    # Window attributes: a convolution and a pooling of NHWC data, depthwise convolutions
    # of both layouts (the first generation takes NCHW, the others NHWC).
    g = graph_pb2.GraphDef()
    _placeholder(g, "x", [1, 8, 8, 4])
    _const(g, "w", [3, 3, 4, 8], [0.25])
    _window(g, "conv", "Conv2D", ["x", "w"], [1, 1, 1, 1], b"SAME", b"NHWC", dilations=[1, 1, 1, 1])
    _window(g, "y", "AvgPool", ["conv"], [1, 2, 2, 1], b"VALID", b"NHWC", ksize=[1, 2, 2, 1])
    seeds.append(("conv pool", g, {"x": [1, 8, 8, 4]}, ["y"]))
    for data_format, dims in ((b"NHWC", [1, 8, 8, 4]), (b"NCHW", [1, 4, 8, 8])):
        g = graph_pb2.GraphDef()
        _placeholder(g, "x", dims)
        _const(g, "w", [3, 3, 4, 1], [0.25])
        _window(g, "y", "DepthwiseConv2dNative", ["x", "w"], [1, 1, 1, 1], b"SAME", data_format,
                dilations=[1, 1, 1, 1])
        seeds.append(("depthwise " + data_format.decode(), g, {"x": dims}, ["y"]))

    # A reduction over constant indices, then an element-wise add.
    g = graph_pb2.GraphDef()
    _placeholder(g, "x", [1, 4, 4, 8])
    _int_const(g, "axes", [1, 2])
    n = _node(g, "sum", "Sum", ["x", "axes"])
    n.attr["T"].type = types.DT_FLOAT
    n.attr["Tidx"].type = types.DT_INT32
    n.attr["keep_dims"].b = True
    _const(g, "c", [8], [0.5] * 8)
    n = _node(g, "y", "AddV2", ["sum", "c"])
    n.attr["T"].type = types.DT_FLOAT
    seeds.append(("reduce add", g, {"x": [1, 4, 4, 8]}, ["y"]))
    seeds.extend(loop_seeds())
    return seeds


def _window(g, name, op, inputs, strides, padding, data_format, **lists):
    _, types = _pb()
    n = _node(g, name, op, inputs)
    n.attr["T"].type = types.DT_FLOAT
    n.attr["strides"].list.i.extend(strides)
    n.attr["padding"].s = padding
    n.attr["data_format"].s = data_format
    for key, values in lists.items():
        n.attr[key].list.i.extend(values)
    return n


def _int_const(g, name, values, scalar=False):
    _, types = _pb()
    n = _node(g, name, "Const")
    n.attr["dtype"].type = types.DT_INT32
    t = n.attr["value"].tensor
    t.dtype = types.DT_INT32
    if not scalar:
        t.tensor_shape.dim.add().size = len(values)
    t.int_val.extend(values)
    return n


_LOOP_SEEDS = []


def loop_seeds():
    """A while loop that reads its steps from a TensorArray, and a conditional, as TensorFlow 1
    writes them (Enter, Merge, Switch, NextIteration, Exit; TensorArrayV3): graphs the first
    generation compiles. Made once per process."""
    if _LOOP_SEEDS:
        return [(name, type(g).FromString(g.SerializeToString()), i, o) for name, g, i, o in _LOOP_SEEDS]
    import tensorflow as tf
    tf.compat.v1.disable_control_flow_v2()
    g = tf.Graph()
    with g.as_default():
        x = tf.compat.v1.placeholder(tf.float32, [1, 4], name="x")
        xs = tf.compat.v1.placeholder(tf.float32, [3, 1, 4], name="xs")
        steps = tf.TensorArray(tf.float32, size=3).unstack(xs)
        _, h = tf.while_loop(lambda t, h: tf.less(t, 3), lambda t, h: (t + 1, h * 0.5 + steps.read(t)),
                             [tf.constant(0), x])
        tf.identity(h, name="y")
        tf.identity(tf.cond(tf.less(tf.reduce_sum(x), 0.0), lambda: x * 2.0, lambda: x + 1.0), name="z")
    graph = g.as_graph_def()
    _LOOP_SEEDS.append(("loop array", graph, {"x": [1, 4], "xs": [3, 1, 4]}, ["y"]))
    _LOOP_SEEDS.append(("cond", graph, {"x": [1, 4]}, ["z"]))
    return loop_seeds()


# ---- mutations -----------------------------------------------------------------------

HUGE_DIMS = (2 ** 31, 2 ** 40, 2 ** 62, 2 ** 63 - 1, 65536, 1 << 20, 0)
NEGATIVE_DIMS = (-1, -2, -7, -(2 ** 62), -(2 ** 63))
DTYPES = (0, 1, 2, 3, 7, 9, 10, 14, 19, 20, 21, 23, 24, 99, 101, 2 ** 31 - 1)
OP_TYPES = ("Placeholder", "Const", "Identity", "NoOp", "Softmax", "WriteFile", "ReadFile", "AddV2", "Fill",
            "Tile", "Reshape", "Copy", "SubSplit", "", "Bad Op", "identity", "While", "PyFunc")
NAMES = ("x", "y", "a", "ghost", "", " ", "a b", "../etc", "^x", "x:0", "x:7", "x:-1", "n\nl", "\u00e9",
         "_x", "x" * 300)


def _pick_node(rng, g):
    return g.node[rng.randrange(len(g.node))] if len(g.node) else None


def _mut_dtype(rng, g):
    n = _pick_node(rng, g)
    if n is None:
        return
    for key in list(n.attr):
        if n.attr[key].WhichOneof("value") == "type" and rng.random() < 0.7:
            n.attr[key].type = rng.choice(DTYPES)
    if "value" in n.attr and n.attr["value"].WhichOneof("value") == "tensor":
        n.attr["value"].tensor.dtype = rng.choice(DTYPES)


def _shapes_of(n):
    out = []
    for key in list(n.attr):
        v = n.attr[key]
        kind = v.WhichOneof("value")
        if kind == "shape":
            out.append(v.shape)
        elif kind == "tensor":
            out.append(v.tensor.tensor_shape)
        elif kind == "list":
            out.extend(v.list.shape)
    return out


def _mut_dims(rng, g, values):
    n = _pick_node(rng, g)
    if n is None:
        return
    shapes = _shapes_of(n)
    if not shapes:
        n.attr["_output_shapes"].list.shape.add().dim.add().size = rng.choice(values)
        return
    shape = rng.choice(shapes)
    if not shape.dim or rng.random() < 0.3:
        shape.dim.add().size = rng.choice(values)
    else:
        shape.dim[rng.randrange(len(shape.dim))].size = rng.choice(values)


def _mut_drop_attr(rng, g):
    n = _pick_node(rng, g)
    if n is not None and n.attr:
        del n.attr[rng.choice(sorted(n.attr))]


def _mut_add_attr(rng, g):
    n = _pick_node(rng, g)
    if n is None:
        return
    key = rng.choice(("foo", "T", "dtype", "shape", "value", "_class", "N"))
    choice = rng.randrange(5)
    if choice == 0:
        n.attr[key].i = rng.choice((0, -1, 2 ** 62))
    elif choice == 1:
        n.attr[key].s = b"\xff\x00"
    elif choice == 2:
        n.attr[key].list.i.extend([1, 2])
    elif choice == 3:
        n.attr[key].type = rng.choice(DTYPES)
    else:
        n.attr[key].CopyFrom(type(n.attr[key])())  # holds nothing


def _mut_duplicate(rng, g):
    n = _pick_node(rng, g)
    if n is not None:
        g.node.add().CopyFrom(n)


def _mut_dangling(rng, g):
    n = _pick_node(rng, g)
    if n is not None:
        n.input.append(rng.choice(("ghost", "^ghost", "ghost:3")))


def _mut_cycle(rng, g):
    if len(g.node) < 2:
        return
    a, b = rng.sample(range(len(g.node)), 2)
    g.node[a].input.append(g.node[b].name)
    g.node[b].input.append(("^" if rng.random() < 0.3 else "") + g.node[a].name)


def _mut_self_loop(rng, g):
    n = _pick_node(rng, g)
    if n is not None:
        n.input.insert(0, n.name)


def _mut_op(rng, g):
    n = _pick_node(rng, g)
    if n is not None:
        n.op = rng.choice(OP_TYPES)


def _mut_name(rng, g):
    n = _pick_node(rng, g)
    if n is None:
        return
    if rng.random() < 0.5:
        n.name = rng.choice(NAMES)
    elif n.input:
        n.input[rng.randrange(len(n.input))] = rng.choice(NAMES)


def _mut_control(rng, g):
    if len(g.node) < 2:
        return
    a, b = rng.sample(range(len(g.node)), 2)
    g.node[a].input.append("^" + g.node[b].name)
    if rng.random() < 0.3:
        g.node[a].input.append(g.node[b].name)  # a data input after a control input


def _mut_port(rng, g):
    n = _pick_node(rng, g)
    if n is not None and n.input:
        k = rng.randrange(len(n.input))
        n.input[k] = n.input[k].split(":")[0] + rng.choice((":1", ":0", ":99999999999", ":", ":x"))


def _mut_tensor(rng, g):
    consts = [n for n in g.node if "value" in n.attr and n.attr["value"].WhichOneof("value") == "tensor"]
    if not consts:
        return
    t = rng.choice(consts).attr["value"].tensor
    choice = rng.randrange(5)
    if choice == 0:
        t.tensor_content = bytes(rng.randrange(256) for _ in range(rng.choice((1, 7, 32, 33))))
    elif choice == 1:
        t.float_val.extend([1.0] * rng.choice((10, 1000)))
    elif choice == 2:
        del t.float_val[:]
    elif choice == 3:
        t.int64_val.extend([2 ** 62, -1])
    else:
        t.tensor_shape.unknown_rank = True


def _mut_clear(rng, g):
    del g.node[:]


def _mut_long_chain(rng, g):
    """A long Identity chain listed outputs first (a walk of nested calls would overflow)."""
    n = _pick_node(rng, g)
    if n is None:
        return
    length = rng.choice((200, 1500))
    names = ["chain_%d" % i for i in range(length)]
    nodes = []
    for i in range(length):
        nodes.append((names[i], [names[i - 1] if i else n.name]))
    for name, inputs in reversed(nodes):
        _identity(g, name, inputs)


ATTR_STRINGS = (b"\xff\xfe", b"SAME\n", b"", b"BAD", b"\x00", "\u00e9".encode("latin-1"), b"NHWC\xc3")


def _mut_attr_value(rng, g):
    """An attribute's value of the wrong kind or encoding: text that is not UTF-8 or not
    an allowed value, integers out of range, a type, list or float where another is due."""
    n = _pick_node(rng, g)
    if n is None or not n.attr:
        return
    v = n.attr[rng.choice(sorted(n.attr))]
    choice = rng.randrange(6)
    if choice == 0:
        v.s = rng.choice(ATTR_STRINGS)
    elif choice == 1:
        v.i = rng.choice((0, 1, -1, 3, 2 ** 31, -(2 ** 63), 2 ** 63 - 1))
    elif choice == 2:
        v.f = rng.choice((float("nan"), float("inf"), -0.0, 1e38))
    elif choice == 3:
        v.list.i.extend(rng.choice(([], [1], [0, 0, 0, 0], [2 ** 40] * 4, [-1, 2, 2, 1])))
    elif choice == 4:
        v.list.s.append(rng.choice(ATTR_STRINGS))
    else:
        v.b = True


def _mut_const_chain(rng, g):
    """A long Identity chain behind a Const, read by an output (constant folding walks it)."""
    length = rng.choice((300, 2000))
    _const(g, "chain_c", [1, 4], [1.0, 2.0, 3.0, 4.0])
    for i in range(length):
        _identity(g, "chain_%d" % i, ["chain_%d" % (i - 1) if i else "chain_c"])
    n = _pick_node(rng, g)
    if n is not None and not n.name.startswith("chain_"):
        n.input.append("^chain_%d" % (length - 1))


def _mut_huge_dims(rng, g):
    _mut_dims(rng, g, HUGE_DIMS)


def _mut_negative_dims(rng, g):
    _mut_dims(rng, g, NEGATIVE_DIMS)


DECLARED_COUNTS = (0, -1, 2, 3, 16, 100000, 2000000, 2 ** 31 - 1, 2 ** 31, 2 ** 40)


def _const_of(g, text):
    """The Const node an input `text` ("name" or "name:0") reads, or None."""
    name = text.split(":")[0]
    return next((n for n in g.node if n.name == name and n.op == "Const"), None)


def _set_int_values(const, values):
    t = const.attr["value"].tensor
    t.tensor_content = b""
    del t.int_val[:]
    del t.int64_val[:]
    if t.dtype == 9:  # DT_INT64
        t.int64_val.extend(values)
    else:
        t.int_val.extend([max(-(2 ** 31), min(v, 2 ** 31 - 1)) for v in values])


def _mut_declared_count(rng, g):
    """A count a graph declares: a Tile multiple, a Split's part count, a TensorArray's size."""
    counted = [n for n in g.node if n.op in ("Tile", "Split", "TensorArrayV3")]
    if not counted:
        return
    n = rng.choice(counted)
    value = rng.choice(DECLARED_COUNTS)
    if n.op == "Split":
        n.attr["num_split"].i = value
        return
    const = _const_of(g, n.input[1 if n.op == "Tile" else 0]) if len(n.input) > (n.op == "Tile") else None
    if const is None:
        return
    if n.op == "Tile":
        t = const.attr["value"].tensor
        # the count of multiples the constant holds (its declared length may be any other
        # mutation's huge dimension)
        count = max(1, min(t.tensor_shape.dim[0].size if t.tensor_shape.dim else len(t.int_val), 16))
        multiples = [1] * count
        multiples[rng.randrange(count)] = value
        _set_int_values(const, multiples)
    else:
        _set_int_values(const, [value])


SLICE_MASKS = ("begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask", "shrink_axis_mask")
SLICE_BOUNDS = (0, 1, 2, 7, 8, 9, -1, -2, -8, -9, 2 ** 31 - 1, -(2 ** 31))
SLICE_STRIDES = (1, 1, 2, 3, -1, -2, 2 ** 31 - 1, -(2 ** 31))


def _mut_slice_bounds(rng, g):
    """A StridedSlice's begin, end or strides at extreme or empty bounds, or its masks
    marking other positions (new axes, shrunk ones, an ellipsis)."""
    slices = [n for n in g.node if n.op == "StridedSlice" and len(n.input) >= 4]
    if not slices:
        return
    n = rng.choice(slices)
    k = rng.randrange(4)
    if k == 3:
        n.attr[rng.choice(SLICE_MASKS)].i = rng.choice((1, 2, 4, 8, 5, 10, 15))
        return
    const = _const_of(g, n.input[k + 1])
    if const is not None:
        pick = SLICE_STRIDES if k == 2 else SLICE_BOUNDS
        t = const.attr["value"].tensor
        values = list(t.int_val) or [0] * 4
        values[rng.randrange(len(values))] = rng.choice(pick)
        _set_int_values(const, values)


CONTROL_FLOW_OPS = ("Exit", "NextIteration", "Enter", "Merge", "Switch", "LoopCond")


def _mut_control_flow(rng, g):
    """A control-flow node put between a node and one of its readers: an Exit, NextIteration
    or Merge outside any loop, an Enter of a frame no loop closes, a Switch on a constant."""
    _, types = _pb()
    links = [(reader, k) for reader in g.node for k, text in enumerate(reader.input) if not text.startswith("^")]
    if not links:
        return
    reader, k = rng.choice(links)
    op = rng.choice(CONTROL_FLOW_OPS)
    name = "inserted_%s_%d" % (op.lower(), len(g.node))
    inputs = [reader.input[k]]
    if op == "Switch":
        pred = _node(g, name + "_pred", "Const")
        pred.attr["dtype"].type = types.DT_BOOL
        pred.attr["value"].tensor.dtype = types.DT_BOOL
        pred.attr["value"].tensor.bool_val.append(rng.random() < 0.5)
        inputs.append(pred.name)
    elif op == "Merge":
        inputs.append(reader.input[k])
    n = _node(g, name, op, inputs)
    if op == "LoopCond":
        return  # a LoopCond beside the graph, read by nothing
    n.attr["T"].type = types.DT_FLOAT
    if op == "Merge":
        n.attr["N"].i = 2
    if op == "Enter":
        n.attr["frame_name"].s = rng.choice((b"frame", b"while/while_context", b""))
    reader.input[k] = name + (":%d" % rng.randrange(2) if op == "Switch" else "")


WINDOW_LISTS = ("strides", "dilations", "ksize", "explicit_paddings")
WINDOW_LENGTHS = (0, 1, 3, 5, 8, 104, 10004)
WINDOW_VALUES = (0, -1, -2, 2, 16, 100000, 2 ** 31 - 1, -(2 ** 31))
PADDINGS = (b"SAME", b"VALID", b"EXPLICIT")


def _mut_window(rng, g):
    """A convolution's or pooling's window attributes out of what TensorFlow's shape rules
    take: strides, dilations, window sizes or explicit paddings of another length, an entry
    of 0, a negative or a huge one, explicit paddings beside padding SAME or VALID."""
    windows = [n for n in g.node if "strides" in n.attr]
    if not windows:
        return
    n = rng.choice(windows)
    key = rng.choice(WINDOW_LISTS)
    values = list(n.attr[key].list.i) if key in n.attr else []
    choice = rng.randrange(3)
    if choice == 0:
        length = rng.choice(WINDOW_LENGTHS)
        values = (values + [rng.choice((1, 1, 2, 100000))] * length)[:length]
    elif choice == 1:
        values = values or [0] * (8 if key == "explicit_paddings" else 4)
        values[rng.randrange(len(values))] = rng.choice(WINDOW_VALUES)
    else:
        n.attr["padding"].s = rng.choice(PADDINGS)
        key, values = "explicit_paddings", rng.choice(([], [0] * 8, [0, 0, 1, 1, 1, 1, 0, 0], [0, 0]))
    n.attr[key].list.Clear()
    n.attr[key].list.i.extend(values)


# Operation types of one signature shape, each swapped for another of its group with the
# node's inputs and attributes kept (an AddV2 turned Sum reads its second operand as indices).
SWAPS = (("AddV2", "Sum", "Mean", "Mul", "Sub", "RealDiv", "Maximum", "Pow", "SquaredDifference", "BiasAdd"),
         ("Conv2D", "DepthwiseConv2dNative", "Conv2DBackpropInput"), ("MaxPool", "AvgPool"),
         ("Identity", "Relu", "Sigmoid", "Softmax", "Neg", "Rsqrt", "StopGradient", "Shape"))


def _mut_const_rank(rng, g):
    """A Const that a node reads given another rank with its values kept: [n] as [n, 1] or
    [1, n], a scalar as [1], a matrix as its flat vector, ..."""
    read = {i.split(":")[0].lstrip("^") for n in g.node for i in n.input}
    consts = [n for n in g.node if n.op == "Const" and n.name in read]
    if not consts:
        return
    shape = rng.choice(consts).attr["value"].tensor.tensor_shape
    dims = [d.size for d in shape.dim]
    count = _count_of(dims)
    if count >= 2 ** 62:  # a huge shape another mutation gave: no other rank holds its count
        return
    choices = [[count], [count, 1], [1, count], [1] * len(dims) + [count] if dims else [1], []]
    choices = [c for c in choices if c != dims and (c or count == 1)]
    new = rng.choice(choices)
    del shape.dim[:]
    for d in new:
        shape.dim.add().size = d


def _count_of(dims):
    n = 1
    for d in dims:
        n *= max(d, 0)
    return n


def _mut_swap_op(rng, g):
    candidates = [(n, group) for n in g.node for group in SWAPS if n.op in group]
    if not candidates:
        return
    n, group = rng.choice(candidates)
    n.op = rng.choice([op for op in group if op != n.op])


FIELD_MUTATIONS = (
    _mut_dtype, _mut_huge_dims, _mut_negative_dims,
    _mut_drop_attr, _mut_add_attr, _mut_duplicate, _mut_dangling, _mut_cycle, _mut_self_loop, _mut_op,
    _mut_name, _mut_control, _mut_port, _mut_tensor, _mut_clear, _mut_long_chain, _mut_attr_value,
    _mut_attr_value, _mut_const_chain, _mut_declared_count, _mut_declared_count, _mut_control_flow,
    _mut_slice_bounds, _mut_slice_bounds, _mut_window, _mut_window, _mut_swap_op, _mut_swap_op,
    _mut_const_rank, _mut_const_rank,
)


# ---- settings files ------------------------------------------------------------------

SETTING_NAMES = ("VERBOSE", "INPUT_OPS", "OUTPUT_OPS", "EXCLUDE_FUSE_BN_OPS", "PRUNE_OPS_RATIO", "WEIGHT_MIN_MAX",
                 "MEMINFO", "FUSE_BN", "MAX_CACHE_SIZE", "FP16_OUT_OPS")


def _laughs(name, levels, width):
    text = "%s: [&a0 [%s]" % (name, ",".join(["lol"] * width))
    for level in range(1, levels):
        text += ", &a%d [%s]" % (level, ",".join(["*a%d" % (level - 1)] * width))
    return text + "]\n"


def make_settings(rng):
    """A hostile settings file: the bytes of one YAML document."""
    name = rng.choice(SETTING_NAMES)
    choice = rng.randrange(8)
    if choice == 0:
        text = _laughs(name, rng.randint(3, 9), rng.randint(3, 10))
    elif choice == 1:
        depth = rng.choice((10, 17, 40, 200, 3000))
        text = "%s: %s%s\n" % (name, "[" * depth, "]" * depth)
    elif choice == 2:
        return ("%s: " % name).encode() + bytes(rng.randrange(128, 256) for _ in range(rng.randint(1, 6))) + b"\n"
    elif choice == 3:
        text = "%s: &a [*a]\n" % name
    elif choice == 4:
        text = "PRUNE_OPS_RATIO: {w: %s}\n" % rng.choice(("150", "1180591620717411303424", ".inf", ".nan", "-1", "50"))
    elif choice == 5:
        text = "%s: [y,\n  %s: }\n" % (name, name)
    elif choice == 6:
        text = "%s: %s\n" % (name, rng.choice(("[[y]]", "{1: 2}", "!!binary aGk=", "2001-12-14", "'x'", "~")))
    else:
        text = "MAC_UNIT: %s\n" % rng.choice(("0", "-8", "300", "64"))
    return text.encode()


def _mutate_bytes(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        choice = rng.randrange(5)
        pos = rng.randrange(len(data) + 1)
        if choice == 0 and data:
            data[min(pos, len(data) - 1)] = rng.randrange(256)
        elif choice == 1:
            del data[pos:]
        elif choice == 2:
            data[pos:pos] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        elif choice == 3 and data:
            end = min(len(data), pos + rng.randint(1, 32))
            data[pos:pos] = data[pos:end]
        else:
            # a varint that declares a huge length or value
            data[pos:pos] = b"\xff" * rng.randint(1, 9) + b"\x01"
    return bytes(data)


def make_case(seed, index, mode="graph", targets=TARGETS):
    """The case `index` of the run `seed`: (description, function name, arguments); frozen
    graphs compile for `targets` (all three, or v120 and d180 as the suite's sample does)."""
    rng = random.Random(seed * 1_000_003 + index)
    if mode == "torchscript":
        return _torchscript_case(rng)
    if rng.random() < 0.1:
        return _operator_case(rng)
    description, data, inputs, outputs = _graph_case(rng)
    settings = None
    if rng.random() < 0.1:
        settings = make_settings(rng)
        description += ", settings"
    pick = rng.random()
    if "d100" in targets:
        target = "d180" if pick < 0.2 else "d100" if pick < 0.2 + D100_SHARE else "v120"
    else:
        target = "d180" if pick < 0.25 else "v120"
    return "%s (%s)" % (description, target), "compile_case", (data, inputs, outputs, settings, target)


def _graph_case(rng):
    seeds = seed_graphs()
    name, graph, inputs, outputs = seeds[rng.randrange(len(seeds))]
    graph = type(graph).FromString(graph.SerializeToString())
    steps = []
    if rng.random() < 0.2:
        data = _mutate_bytes(rng, graph.SerializeToString())
        steps.append("bytes")
    else:
        for _ in range(rng.randint(1, 3)):
            mutation = rng.choice(FIELD_MUTATIONS)
            mutation(rng, graph)
            steps.append(mutation.__name__[len("_mut_"):])
        data = graph.SerializeToString()
    return "%s: %s" % (name, ", ".join(steps)), data, inputs, outputs


# ---- TorchScript archives ------------------------------------------------------------

def archive_members(data):
    """The members of a zip archive held in `data`, in order: [(name, content)]; a member
    declaring more than 64 MiB (a bomb an earlier step made) is read as empty, never inflated."""
    import zipfile
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return [(info.filename, archive.read(info) if info.file_size <= 64 << 20 else b"")
                for info in archive.infolist()]


def stored_member(name, content, deflate=False):
    """A member as write_archive takes it: (name, stored bytes, method, declared size, crc)."""
    import zlib
    if deflate:
        packer = zlib.compressobj(6, zlib.DEFLATED, -15)
        stored = packer.compress(content) + packer.flush()
    else:
        stored = content
    return name, stored, 8 if deflate else 0, len(content), zlib.crc32(content)


def bomb_member(name, size, byte=b" "):
    """A deflated member that inflates to `size` copies of `byte`, built without inflating:
    one fully flushed block of 1 MiB repeated, then an empty final block."""
    import zlib
    chunk = 1 << 20
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = packer.compress(byte * chunk) + packer.flush(zlib.Z_FULL_FLUSH)
    rest = zlib.compressobj(9, zlib.DEFLATED, -15)
    tail = rest.compress(byte * (size % chunk)) + rest.flush()
    return name, block * (size // chunk) + tail, 8, size, 0


def write_archive(members):
    """A zip archive of `members` (as stored_member gives them), written as they stand:
    a declared size that disagrees with the stored bytes is kept."""
    out, directory = bytearray(), bytearray()
    for name, stored, method, size, crc in members:
        encoded = name.encode("utf-8", "surrogateescape")
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, method, 0, 0, crc, len(stored) & 0xffffffff,
                           size & 0xffffffff, len(encoded), 0) + encoded + stored
        directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 20, 20, 0, method, 0, 0, crc,
                                 len(stored) & 0xffffffff, size & 0xffffffff, len(encoded), 0, 0, 0, 0, 0,
                                 offset) + encoded
    end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(members), len(members), len(directory), len(out), 0)
    return bytes(out + directory + end)


def rebuilt_archive(data, change):
    """The archive in `data` with each member's content passed through change(name,
    content), which answers a member tuple (stored_member, bomb_member) or None to drop it."""
    members = []
    for name, content in archive_members(data):
        member = change(name, content)
        if member is not None:
            members.append(member)
    return write_archive(members)


def code_member_name(data):
    return next(name for name, _ in archive_members(data) if name.endswith("/code/__torch__.py"))


def with_return(data, expression):
    """The archive with the forward's return statement replaced by `return <expression>`."""
    def change(name, content):
        if name.endswith("/code/__torch__.py"):
            text = content.decode()
            start = text.rindex("    return ")
            content = (text[:start] + "    return " + expression + "\n").encode()
        return stored_member(name, content, deflate=name.endswith(".py"))
    return rebuilt_archive(data, change)


# ---- TorchScript cases ------------------------------------------------------------------

_TORCHSCRIPT_SEEDS = []


def torchscript_seeds():
    """(name, archive bytes, --input text) of small traced models: the bundled example and
    models of kinds that compile and of kinds that are refused; made once per process."""
    if _TORCHSCRIPT_SEEDS:
        return _TORCHSCRIPT_SEEDS
    import warnings
    import torch
    import npu_compiler
    with open(os.path.join(os.path.dirname(npu_compiler.__file__), "examples", "example_model.pt"), "rb") as f:
        _TORCHSCRIPT_SEEDS.append(("example", f.read(), "x=1,16,8,8"))

    class Traced(torch.nn.Module):
        def __init__(self, body, *layers):
            super().__init__()
            self.layers = torch.nn.ModuleList(layers)
            self.body = body

        def forward(self, x):
            return self.body(self, x)

    torch.manual_seed(0)
    models = [
        ("permute", lambda m, x: x.permute(0, 2, 3, 1).contiguous(), (), [1, 4, 6, 6]),
        ("to float32", lambda m, x: x.permute(0, 2, 3, 1).to(torch.float32).contiguous(), (), [1, 4, 6, 6]),
        ("arithmetic", lambda m, x: (x * 2.0 + 1.0) - x, (), [1, 8]),
        ("relu", lambda m, x: torch.relu(x) + torch.sigmoid(x), (), [1, 3, 4, 4]),
        ("constant", lambda m, x: x * torch.tensor([2.0, 3.0]), (), [1, 2]),
        ("linear", lambda m, x: m.layers[0](x), (torch.nn.Linear(4, 3),), [1, 4]),
        ("conv", lambda m, x: m.layers[0](x), (torch.nn.Conv2d(3, 4, 3),), [1, 3, 8, 8]),
        ("two inputs as one", lambda m, x: torch.cat([x, x], 1), (), [1, 2, 3]),
    ]
    for name, body, layers, shape in models:
        buffer = io.BytesIO()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            torch.jit.save(torch.jit.trace(Traced(body, *layers).eval(), torch.randn(*shape)), buffer)
        _TORCHSCRIPT_SEEDS.append((name, buffer.getvalue(), "x=" + ",".join(map(str, shape))))
    return _TORCHSCRIPT_SEEDS


def _rewrite(data, change):
    """The archive with change(name, content) -> member tuple or None for each member; the
    code and debug records deflated as torch writes them."""
    def member(name, content):
        changed = change(name, content)
        if changed is not None and not isinstance(changed, tuple):
            changed = stored_member(name, changed, deflate=name.endswith((".py", ".debug_pkl")))
        return changed
    return rebuilt_archive(data, member)


def _pick_member(rng, data, suffix=""):
    names = [name for name, _ in archive_members(data) if name.endswith(suffix)]
    return rng.choice(names) if names else None


def _ts_zip_bytes(rng, data):
    return _mutate_bytes(rng, data)


def _ts_truncate(rng, data):
    return data[:rng.randrange(len(data))]


def _ts_member_bytes(rng, data):
    target = _pick_member(rng, data)
    return _rewrite(data, lambda name, content: _mutate_bytes(rng, content) if name == target and content
                    else content)


def _ts_drop_member(rng, data):
    target = _pick_member(rng, data)
    return _rewrite(data, lambda name, content: None if name == target else content)


def _ts_double_member(rng, data):
    target = _pick_member(rng, data)
    members = []
    for name, content in archive_members(data):
        members.append(stored_member(name, content))
        if name == target:
            members.append(stored_member(name, content[::-1]))
    return write_archive(members)


# outside the root, or (the last two) inside it in another letter case, which torch's zip
# reader finds as the name it looks for
MEMBER_NAMES = ("other/{rest}", "{root}/../{rest}", "/{root}/{rest}", "{root}//{rest}", "{root}/./{rest}",
                "{root}/{rest}\n", "{rest}", "{root}\\{rest}", "{root}/\x01{rest}", "{root}/{upper}",
                "{root}/{swapped}")


def _ts_rename_member(rng, data):
    target = _pick_member(rng, data)
    pattern = rng.choice(MEMBER_NAMES)

    def change(name, content):
        member = stored_member(name, content)
        if name != target:
            return member
        root, rest = name.split("/", 1)
        return (pattern.format(root=root, rest=rest, upper=rest.upper(), swapped=rest.swapcase()),) + member[1:]
    return rebuilt_archive(data, change)


def _ts_declared_size(rng, data):
    target = _pick_member(rng, data)

    def change(name, content):
        member = stored_member(name, content, deflate=rng.random() < 0.5)
        if name != target:
            return member
        size = rng.choice((0, 1, len(content) + 1, max(0, len(content) - 1), 1 << 31, 0xffffffff, 0xF0000000))
        return member[:3] + (size, member[4])
    return rebuilt_archive(data, change)


def _ts_bomb(rng, data):
    target = _pick_member(rng, data, rng.choice(("/code/__torch__.py", "/data.pkl", "/constants.pkl", ".debug_pkl",
                                                 "")))
    size = rng.choice((1 << 20, (64 << 20) + 1, 1 << 30, 2 << 30))
    return _rewrite(data, lambda name, content: bomb_member(name, size, rng.choice((b" ", b"N", b"(")))
                    if name == target else content)


def _tensor_records(data):
    return [name for name, _ in archive_members(data) if name.split("/")[1:2] in (["data"], ["constants"])]


def _ts_short_record(rng, data):
    """A tensor's storage record cut short: torch makes the tensor its pickle declares over it."""
    names = _tensor_records(data)
    target = rng.choice(names) if names else None

    def change(name, content):
        if name != target:
            return content
        return stored_member(name, content[:rng.choice((0, len(content) // 2, max(0, len(content) - 1)))])
    return _rewrite(data, change)


def _ts_deflated_record(rng, data):
    """A tensor's storage record stored deflated, which torch never writes."""
    names = _tensor_records(data)
    target = rng.choice(names) if names else None
    return _rewrite(data, lambda name, content: stored_member(name, content, deflate=True) if name == target
                    else content)


def _pickle_junk(rng):
    """A pickle of the kinds that have broken unpicklers: code-running globals, declared
    lengths beyond the member, odd protocols and opcodes, memo indices far ahead, deep nesting."""
    depth = rng.choice((1000, 100000, 1000000))
    return rng.choice((
        b"\x80\x02cposix\nsystem\nX\x04\x00\x00\x00trueq\x00\x85R.",
        b"\x80\x02c__torch__.os\nsystem\nX\x04\x00\x00\x00true\x85R.",
        b"\x80\x04\x8c\x0c__torch__.os\x8c\x06system\x93X\x04\x00\x00\x00true\x85R.",
        b"\x80\x02cbuiltins\neval\nX\x06\x00\x00\x00print()\x85R.",
        b"\x80\x04\x95\x10\x00\x00\x00\x00\x00\x00\x00\x8c\x05posix\x8c\x06system\x93X\x01\x00\x00\x00x\x85R.",
        b"\x80\x02X" + struct.pack("<I", rng.choice((0xF0000000, 0x7fffffff, 6000))) + b"a" * 6000 + b".",
        b"\x80\x04\x8d" + struct.pack("<Q", rng.choice((1 << 62, 0xF0000000))) + b"abc.",
        b"\x80\x04\x95" + struct.pack("<Q", 1 << 40) + b"N.",
        b"\x80" + bytes([rng.randrange(6, 256)]) + b"N.",
        b"\x80\x02Nr" + struct.pack("<I", 0xF0000000) + b".",
        b"\x80\x02" + b"]" * depth + b"a" * (depth - 1) + b".",
        b"\x80\x02" + b"(" * depth + b"t" * depth + b".",
        b"\x80\x02" + bytes(rng.randrange(256) for _ in range(rng.randint(1, 64))),
    ))


def _ts_pickle(rng, data):
    target = _pick_member(rng, data, rng.choice(("/data.pkl", "/constants.pkl", ".debug_pkl", ".pkl",
                                                 "/traced_inputs.pkl")))
    junk = _pickle_junk(rng)
    return _rewrite(data, lambda name, content: junk if name == target else content)


def _ts_pickle_bytes(rng, data):
    target = _pick_member(rng, data, ".pkl")
    return _rewrite(data, lambda name, content: _mutate_bytes(rng, content) if name == target else content)


# Integers a debug record's number may become: outside its string table and its source
# (negative, past either end), at the edges of 32 bits, and small ones within.
DEBUG_NUMBERS = (-1, -2, 0, 1, 9, 10, 200, 255, 65535, 2 ** 31 - 1, -(2 ** 31), 100000)


def _ts_debug_index(rng, data):
    """One integer of a code member's debug record (a string-table index, a file name's index,
    a range's start or end, a byte offset, a tag) set to another value."""
    import pickletools
    target = _pick_member(rng, data, ".debug_pkl")

    def change(name, content):
        if name != target:
            return content
        try:
            ints = [(pos, op.name) for op, arg, pos in pickletools.genops(content)
                    if op.name in ("BININT", "BININT1", "BININT2")]
        except Exception:  # a member another mutation left unreadable
            return content
        if not ints:
            return content
        pos, kind = rng.choice(ints)
        width = {"BININT": 4, "BININT1": 1, "BININT2": 2}[kind]
        return content[:pos] + b"J" + struct.pack("<i", rng.choice(DEBUG_NUMBERS)) + content[pos + 1 + width:]
    return _rewrite(data, change)


class _IntList(list):
    """A typed list of integers in a debug record, pickled back as torch writes one."""
    def __reduce__(self):
        import torch.jit._pickle
        return torch.jit._pickle.build_intlist, (list(self),)


def _debug_record(content):
    """The value a debug record's pickle holds, its typed integer lists as _IntList."""
    class Reader(pickle.Unpickler):
        def find_class(self, module, name):
            if (module, name) == ("torch.jit._pickle", "build_intlist"):
                return _IntList
            raise pickle.UnpicklingError("%s.%s" % (module, name))
    return Reader(io.BytesIO(content)).load()


def _tuples_of(value, path=()):
    """The paths (entry indices from the root) of every tuple in `value`."""
    if not isinstance(value, tuple):
        return []
    found = [path]
    for k, item in enumerate(value):
        found += _tuples_of(item, path + (k,))
    return found


def _replaced_at(value, path, change):
    if not path:
        return change(value)
    items = list(value)
    items[path[0]] = _replaced_at(items[path[0]], path[1:], change)
    return tuple(items)


# What a tuple of a debug record may become: a list, one entry short or long, a number,
# a text, or emptied.
DEBUG_SHAPES = (list, lambda t: t[:-1], lambda t: t + (0,), lambda t: 7, lambda t: "x", lambda t: (), lambda t: t[:1])


def _ts_debug_shape(rng, data):
    """One tuple of a code member's debug record (the root, its string table, its list of
    source ranges, a range, a source) given another kind or count of entries."""
    target = _pick_member(rng, data, ".debug_pkl")

    def change(name, content):
        if name != target:
            return content
        try:
            record = _debug_record(content)
        except Exception:  # a member another mutation left unreadable
            return content
        tuples = _tuples_of(record)
        if not tuples:
            return content
        # the root and its first range's tuples as often as the rest together
        path = rng.choice(tuples[:6] if rng.random() < 0.5 else tuples)
        return pickle.dumps(_replaced_at(record, path, rng.choice(DEBUG_SHAPES)), protocol=2)
    return _rewrite(data, change)


NESTINGS = (
    lambda n: "(" * n + "_x" + ")" * n,
    lambda n: "[" * n + "_x" + "]" * n,
    lambda n: "-" * n + "_x",
    lambda n: " + ".join(["_x"] * n),
    lambda n: "not " * n + "_x",
    lambda n: "_x" + "[0]" * n,
    lambda n: "torch.neg(" * n + "_x" + ")" * n,
    lambda n: "{" * n + "}" * n,
)


def _ts_code_nesting(rng, data):
    """The forward's return expression nested or chained to a depth torch's parser does or
    does not survive."""
    depth = rng.choice((10, 200, 300, 1000, 2500, 5000, 6000, 10000, 20000))
    expression = rng.choice(NESTINGS)(depth)

    def change(name, content):
        if not (name.endswith(".py") and b"def forward" in content):
            return content
        text = content.decode("utf-8", "replace")
        start = text.rfind("    return ")
        if start < 0:
            return content
        value = re.match(r"    return (\S+?)[\n(]", text[start:])
        first = value.group(1) if value else "x"
        return (text[:start] + "    return " + expression.replace("_x", first) + "\n").encode()
    return _rewrite(data, change)


def _ts_code_bytes(rng, data):
    target = _pick_member(rng, data, ".py")
    return _rewrite(data, lambda name, content: _mutate_bytes(rng, content) if name == target else content)


def _ts_zip_fields(rng, data):
    """A byte of a central directory entry's fixed fields changed: the version needed to
    extract, the flags, the method."""
    data = bytearray(data)
    entries = [m.start() for m in re.finditer(b"PK\x01\x02", bytes(data))]
    if entries:
        at = rng.choice(entries) + rng.choice((6, 7, 8, 9, 10))
        data[at] = rng.choice((0x14, 0x2d, 0x3f, 0x40, 0xa8, 0xff, 0x20, 0x40, 0x01))
    return bytes(data)


TORCHSCRIPT_MUTATIONS = (_ts_zip_bytes, _ts_zip_fields, _ts_truncate, _ts_member_bytes, _ts_drop_member, _ts_double_member,
                         _ts_rename_member, _ts_declared_size, _ts_bomb, _ts_pickle, _ts_pickle_bytes,
                         _ts_code_nesting, _ts_code_nesting, _ts_code_bytes, _ts_short_record, _ts_deflated_record,
                         _ts_debug_index, _ts_debug_index, _ts_debug_shape)
INPUT_TEXTS = ("x=1,16,8,10000000", "x=1,4,2147483647", "x=0", "x=-1", "x=", "x=1,2,3,4,5,6,7", "y=1,4", "x=1e3",
               "x=9223372036854775807", "x=1,\n2", "x=1,4;x=2", "x=\u0661")


def _torchscript_case(rng):
    seeds = torchscript_seeds()
    name, data, inputs = seeds[rng.randrange(len(seeds))]
    steps = []
    if rng.random() < 0.12:
        inputs = rng.choice(INPUT_TEXTS)
        steps.append("--input " + repr(inputs))
    if not steps or rng.random() < 0.3:
        for _ in range(rng.randint(1, 2)):
            mutation = rng.choice(TORCHSCRIPT_MUTATIONS)
            try:
                data = mutation(rng, data)
            except Exception:  # an earlier step left no archive to rewrite: keep the bytes
                data = _mutate_bytes(rng, data)
                mutation = _ts_zip_bytes
            steps.append(mutation.__name__[len("_ts_"):])
            if mutation is _ts_bomb:
                break  # a later step would only read the bomb as empty
    return "%s: %s" % (name, ", ".join(steps)), "torchscript_case", (data, inputs)


def classify_torchscript_line(status, printed):
    """The outcome of npuc's run on a TorchScript case and the line that shows it."""
    if status == 0:
        return "compiled", ""
    errors = [line for line in printed if line.startswith(("[ERROR] ", "[BUG] "))]
    if status != 1 or len(errors) != 1 or not errors[0].startswith("[ERROR] "):
        return "foreign error", "status %r, %d error lines: %s" % (status, len(errors), " | ".join(errors)[:300])
    line = errors[0]
    own = re.sub(r'torch says "(.*)"$', "", line)
    if own != line and line.endswith('torch says ""'):
        return "foreign error", line
    if any(m in own for m in TORCH_MARKERS) or any(ord(c) < 0x20 for c in line) or line.endswith(": "):
        return "foreign error", line
    return "clean error", line


def _npuc_status(path, inputs, output):
    """npuc's main on the model at `path`: (exit status or the exception's text, printed text)."""
    from npu_compiler import cli
    printed = io.StringIO()
    stdout, stderr = sys.stdout, sys.stderr
    sys.stdout = sys.stderr = printed
    try:
        status = cli.main(["--model", path, "--input", inputs, "-o", output])
    except SystemExit as exc:
        status = exc.code
    except MemoryError:
        raise
    except BaseException as exc:  # anything else leaving main is the compiler's fault
        status = "%s: %s" % (type(exc).__name__, str(exc)[:200])
    finally:
        sys.stdout, sys.stderr = stdout, stderr
    return status, printed.getvalue()


def torchscript_case(data, inputs, workdir):
    """npuc's main on a TorchScript file held in `data` with `--input inputs`; nothing may
    be written beside the model. A file that compiles is compiled again, with one packing
    stamp: the two images must be the same. The case's temporary directory is one of its
    own, which must be left empty. Runs in the case's own process."""
    os.environ["SOURCE_DATE_EPOCH"] = "1700000000"
    scratch = os.path.join(workdir, "tmp")
    os.mkdir(scratch)
    with _temporary_directory(scratch):
        outcome = _torchscript_outcome(data, inputs, workdir)
    left = ["tmp/" + name for name in sorted(os.listdir(scratch))]
    if left and outcome[0] != "foreign error":
        return "foreign error", "left %s behind: %s" % (left, outcome[1])
    return outcome


@contextlib.contextmanager
def _temporary_directory(directory):
    """The process's temporary directory (the host's and the environment's) is `directory`
    for a while, then what it was."""
    saved = tempfile.tempdir, os.environ.get("TMPDIR")
    tempfile.tempdir = os.environ["TMPDIR"] = directory
    try:
        yield
    finally:
        tempfile.tempdir = saved[0]
        if saved[1] is None:
            del os.environ["TMPDIR"]
        else:
            os.environ["TMPDIR"] = saved[1]


def _torchscript_outcome(data, inputs, workdir):
    """torchscript_case's outcome, before what the temporary directory holds is seen."""
    path = os.path.join(workdir, "model.pt")
    with open(path, "wb") as f:
        f.write(data)
    try:
        status, printed = _npuc_status(path, inputs, os.path.join(workdir, "out.bin"))
        if status == 0:
            again, _ = _npuc_status(path, inputs, os.path.join(workdir, "again.bin"))
            with open(os.path.join(workdir, "out.bin"), "rb") as f:
                first = f.read()
            second = b""
            if os.path.exists(os.path.join(workdir, "again.bin")):
                with open(os.path.join(workdir, "again.bin"), "rb") as f:
                    second = f.read()
                os.remove(os.path.join(workdir, "again.bin"))
            if again != 0 or first != second:
                return "differing images", "the second compile %s" % (
                    "ended with status %r" % (again,) if again != 0 else "gave another image")
            refusal = torch_refusal(path, inputs)
            if refusal is not None:
                return "torch rejects", refusal
    except MemoryError:
        return "memory blow-up", "MemoryError"
    outcome = classify_torchscript_line(status, printed.splitlines())
    left = sorted(set(os.listdir(workdir)) - {"model.pt", "out.bin", "tmp"})
    if status != 0 and os.path.exists(os.path.join(workdir, "out.bin")):
        left.append("out.bin")
    if left and outcome[0] != "foreign error":
        return "foreign error", "left %s behind: %s" % (left, outcome[1])
    return outcome


def torch_refusal(path, inputs):
    """torch's own load of the TorchScript file at `path` and a run of its forward on zeros
    of the shapes `inputs` gives ("name=dim,dim,..."): the first line of its refusal, or None.
    Runs in the case's process, one thread."""
    import torch
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        shape = [int(d) for d in inputs.split("=", 1)[1].split(",")]
        module = torch.jit.load(path, map_location="cpu")
        with torch.no_grad():
            module(torch.zeros(shape))
    except MemoryError:
        raise
    except Exception as exc:  # any refusal of torch's
        text = str(exc).strip()
        return ("%s: %s" % (type(exc).__name__, text.splitlines()[0] if text else ""))[:300]
    finally:
        torch.set_num_threads(threads)
    return None


# ---- operator methods out of order ------------------------------------------------------

OPERATOR_ARGS = ((), (0,), (-1,), (None,), ("x",), ([],), (1, 1), ({},))


def _operator_case(rng):
    """A method of an operator class called on an instance whose shapes are not set yet
    (fresh, or with inputs that have none or empty ones); the choices are made in the
    case's process, which alone loads the classes' list."""
    pick = rng.random()
    setup = rng.choice(("fresh", "inputs", "empty shapes", "failed gen_shape"))
    args = rng.choice(OPERATOR_ARGS)
    return "operator call %.6f (%s, %r)" % (pick, setup, args), "operator_case", (pick, setup, args)


def operator_case(pick, setup, args, workdir):
    """Calls the method `pick` selects; any Python exception is a clean refusal."""
    import npu_compiler.v150.graphdef_layers as gl
    calls = [(c, m) for c in sorted(n for n in dir(gl) if n.startswith("Ops") and n != "OpsFactory")
             for m in sorted(dir(getattr(gl, c))) if not m.startswith("__")]
    cls_name, method = calls[int(pick * len(calls))]
    return operator_call(cls_name, method, setup, args, workdir)


def _graphdef_operator(cls_name, setup):
    import npu_compiler.v150.graphdef_layers as gl
    from npu_compiler.v120.reference_tracker import ReferenceTracker
    tracker = ReferenceTracker()
    op = getattr(gl, cls_name)("op", {}, tracker)
    if setup == "inputs":
        op._input_ops = [gl.OpsPlaceholder("a", {}, tracker), gl.OpsPlaceholder("b", {}, tracker)]
    elif setup in ("empty shapes", "failed gen_shape"):
        data = gl.OpsPlaceholder("a", {}, tracker)
        data._shape = []
        op._input_ops = [data]
    if setup == "empty shapes":
        op._shape = []
    elif setup == "failed gen_shape":
        if hasattr(op, "_axis"):
            op._axis = 1
        try:
            op.gen_shape()
        except Exception:
            pass
    return op


def operator_call(cls_name, method, setup, args, workdir):
    """Calls `method` of a new `cls_name` operator set up as `setup` says ("fresh": no
    inputs; "inputs": two inputs without shapes; "empty shapes": the operator and one
    input with empty shapes; "failed gen_shape": one 0-d input, axis 1 where the class
    has one, after a gen_shape that may have raised); any Python exception is a clean
    refusal. A name "d100.<class>" is a first-generation operator, built fresh; a name
    "torch.<class>" a PyTorch operator with no inputs. The setup "empty data view" is a
    fresh operator whose `_data_shape` is set empty."""
    try:
        if cls_name.startswith("d100."):
            import npu_compiler.d100.ops as d100_ops
            op = getattr(d100_ops, cls_name[5:])("op", {})
        elif cls_name.startswith("torch."):
            import npu_compiler.v150.torch_layers as tl
            from npu_compiler.v120.reference_tracker import ReferenceTracker
            op = getattr(tl, cls_name[6:])("op", [], {}, ReferenceTracker())
            op.input_ops = []
        elif setup == "empty data view":
            op = _graphdef_operator(cls_name, "fresh")
            op._data_shape = []
        else:
            op = _graphdef_operator(cls_name, setup)
        target = getattr(op, method)
        if callable(target):
            target(*args)
    except MemoryError:
        return "memory blow-up", "MemoryError"
    except Exception as exc:  # a refusal of the call: what a host can catch
        return "clean error", "%s.%s: %s: %s" % (cls_name, method, type(exc).__name__, str(exc)[:200])
    return "compiled", "%s.%s" % (cls_name, method)


def first_generation_classes():
    """The names of the first generation's operator classes ("d100.<class>"), sorted."""
    import npu_compiler.d100.ops as d100_ops
    return ["d100." + name for name in sorted(dir(d100_ops))
            if name.startswith("Ops") and name != "OpsFactory" and isinstance(getattr(d100_ops, name), type)]


def hooks_of(cls_name):
    """The methods of an operator class (`operator_call`'s names) a host may call: every
    callable attribute but the dunder ones and properties."""
    import inspect
    import npu_compiler.d100.ops as d100_ops
    cls = getattr(d100_ops, cls_name[5:]) if cls_name.startswith("d100.") else None
    return [m for m in sorted(dir(cls)) if not m.startswith("__")
            and not isinstance(inspect.getattr_static(cls, m, None), property) and callable(getattr(cls, m, None))]


def operator_sweep(cls_name, workdir):
    """Every hook of `cls_name` on an operator of its own, fresh (no inputs, no shape), called
    with no argument and with the argument 1, in the case's directory: each must raise or
    return, and none may leave a file there. The outcome names the calls that returned."""
    os.chdir(workdir)
    returned = []
    for method in hooks_of(cls_name):
        for args in ((), (1,)):
            outcome, line = operator_call(cls_name, method, "fresh", args, workdir)
            if outcome == "compiled":
                returned.append(method + str(args))
    left = sorted(os.listdir(workdir))
    if left:
        return "foreign error", "%s left %s in the working directory" % (cls_name, left)
    return "clean error", "%s: %d calls returned: %s" % (cls_name, len(returned), ", ".join(returned))


def typed_graph_after_write_in_place(method, workdir):
    """`method` of a TypedGraph whose graph was written in place: a refusal, never a crash."""
    from tensorflow.core.framework import graph_pb2
    import npu_compiler.platform.graphdef_rewrite_core as core
    graph = graph_pb2.GraphDef()
    node = graph.node.add()
    node.name, node.op = "x", "Placeholder"
    typed = core.TypedGraph(graph)
    list(typed.write_in_place())
    try:
        getattr(typed, method)()
    except Exception as exc:  # a refusal of the call: what a host can catch
        return "clean error", "TypedGraph.%s: %s: %s" % (method, type(exc).__name__, str(exc)[:200])
    return "compiled", "TypedGraph." + method


# ---- operator properties of another kind -------------------------------------------

# What a property sweep sets each property of an operator to: a value of each kind (and,
# for a dict, the dict with each of its entries so replaced); "operator" is another
# operator of the compile.
PROPERTY_KINDS = ("None", "int", "negative", "huge", "float", "nan", "text", "bytes", "list", "nested", "empty list",
                  "dict", "tuple", "array", "object array", "bool", "object", "operator")
# The hooks a compile calls, of every front end's operators: called after each assignment
# on the operator, and those that read its inputs' shapes and values on two of its readers
# (a reader's commands, written again after each assignment, would only pile up).
SWEEP_HOOKS = ("gen_shape", "prepare_content", "update_weights", "acquire_tmp_size", "set_ref_info", "write_op_cmd",
               "calc_common_addr", "gen_op_id", "insert", "set_exe_info", "confirm_cpu_addr_type", "write_op_info")
SWEEP_READER_HOOKS = ("gen_shape", "prepare_content", "update_weights", "acquire_tmp_size")
SWEEP_FRONT_ENDS = ("torch", "torch known", "v120", "d180", "d100")
# operators a sweep case takes, consecutive in the compile's order
SWEEP_OPERATORS_PER_CASE = 2

def _sweep_torch_model(path):
    """A traced model of the usual PyTorch operators: convolutions (plain, depthwise,
    transposed, one-dimensional), a pad, a batch normalization, a PReLU, a pooling, a
    concatenation, a slice, a linear layer, element-wise steps and a reduction."""
    import torch
    import torch.nn as nn

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.c = nn.Conv2d(8, 8, 3, padding=1)
            self.d = nn.Conv2d(8, 8, 3, groups=8)
            self.t = nn.ConvTranspose2d(8, 4, 2, stride=2, output_padding=1)
            self.b = nn.BatchNorm2d(4)
            self.p = nn.PReLU(4)
            self.e = nn.Conv1d(4, 4, 3, padding=1)
            self.l = nn.Linear(64, 4)
            self.k = nn.Parameter(torch.linspace(-1, 1, 8).reshape(1, 8, 1, 1))

        def forward(self, x):
            y = torch.relu(self.c(x) * self.k + self.k)
            y = self.p(self.b(self.t(self.d(torch.nn.functional.pad(y, [1, 1, 1, 1])))))
            y = torch.nn.functional.avg_pool2d(torch.cat([y, y], 1)[:, :, :16, :16], 4)
            z = self.e(y.flatten(2)[:, :4, :])
            return torch.tanh(self.l(z.flatten(1))) + torch.sigmoid(z.mean(2)).sum()

    torch.manual_seed(0)
    torch.jit.trace(Model().eval(), torch.randn(1, 8, 8, 8)).save(path)


def _sweep_known_torch_model(path):
    """A traced model whose readers fold when their inputs are known: a GRU, a linear layer
    with a bias and one without, and a matrix multiply."""
    import torch
    import torch.nn as nn

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.g = nn.GRU(8, 16)
            self.l = nn.Linear(16, 8)
            self.w = nn.Parameter(torch.linspace(-1, 1, 64).reshape(8, 8))

        def forward(self, x):
            y = self.l(self.g(x)[0])
            return torch.nn.functional.linear(y, self.w) + y @ self.w

    torch.manual_seed(0)
    torch.jit.trace(Model().eval(), torch.randn(5, 1, 8)).save(path)


def _make_inputs_known(ops):
    """Gives every model input values of its shape, prepared as a constant's are: each reader
    then computes its result while compiling, reading its inputs' shapes and values."""
    import numpy as np
    for op in ops:
        if type(op).__name__ == "Placeholder":
            op.value = np.linspace(-1, 1, int(np.prod(op.shape)), dtype=np.float32)
            op._update_prepared_info()


def _sweep_graph(first_generation=False):
    """A frozen graph of the usual TensorFlow operators: convolutions (plain, depthwise),
    a bias, a batch normalization (the last two in no form the first generation takes from
    TensorFlow 2: left out there), poolings, a concatenation, a pad, a slice, a reshape, a
    matrix multiply, element-wise steps and a reduction."""
    import numpy as np
    from npu_compiler.lean_import import import_tensorflow
    tf = import_tensorflow().compat.v1
    g = tf.Graph()
    with g.as_default():
        x = tf.placeholder(tf.float32, [1, 8, 8, 4], name="x")
        w = tf.constant(np.linspace(-1, 1, 288, dtype=np.float32).reshape(3, 3, 4, 8))
        y = tf.nn.relu(tf.nn.bias_add(tf.nn.conv2d(x, w, [1, 1, 1, 1], "SAME"), np.ones(8, np.float32)))
        if not first_generation:
            y = tf.nn.depthwise_conv2d(y, np.ones((3, 3, 8, 1), np.float32) * 0.1, [1, 1, 1, 1], "SAME")
            y, _, _ = tf.nn.fused_batch_norm(y, np.ones(8, np.float32), np.zeros(8, np.float32),
                                             np.zeros(8, np.float32), np.ones(8, np.float32), is_training=False)
        y = tf.concat([tf.nn.max_pool(y, [1, 2, 2, 1], [1, 2, 2, 1], "VALID"),
                       tf.nn.avg_pool(y, [1, 2, 2, 1], [1, 2, 2, 1], "VALID")], 3)
        y = tf.pad(y, [[0, 0], [1, 1], [1, 1], [0, 0]])[:, 1:5, 1:5, :]
        y = tf.matmul(tf.reshape(y, [1, 256]), np.ones((256, 4), np.float32) * 0.01)
        tf.identity(tf.tanh(tf.sigmoid(y) * 2.0 + 1.0) - tf.reduce_mean(y, 1, keepdims=True), name="y")
    return g.as_graph_def().SerializeToString()


def sweep_operators(front_end, workdir):
    """The operators of a compile of the sweep's model by `front_end`, as the command's own
    steps make them, kept with their graph (the driver is returned with them)."""
    import npu_compiler.cli as cli
    os.chdir(workdir)
    if front_end == "torch":
        _sweep_torch_model("m.pt")
        cli._configure(cli._parser().parse_args(["--model", "m.pt", "--input", "x=1,8,8,8", "-o", "x.bin"]))
        driver = cli._torch_driver()
        driver.process_ops(keep_graph=True)
    elif front_end == "torch known":
        _sweep_known_torch_model("m.pt")
        cli._configure(cli._parser().parse_args(["--model", "m.pt", "--input", "x=5,1,8", "-o", "x.bin"]))
        driver = cli._torch_driver()
        driver.process_ops(keep_graph=True)
        _make_inputs_known(driver._ops)
    else:
        with open("m.pb", "wb") as f:
            f.write(_sweep_graph(first_generation=front_end == "d100"))
        config = cli._configure(cli._parser().parse_args(["--model", "m.pb", "--input", "x=1,8,8,4", "--output",
                                                          "y", "--target", front_end, "-o", "x.bin"]))[0]
        graph = cli._load_graph(config, cli._read_model("m.pb", "--model"), front_end)
        driver = cli._driver(front_end)
        driver.process_ops(graph=graph, keep_graph=True)
    return driver, list(driver._ops)


def _property_values(saved, other):
    class Other:
        pass
    plain = {"None": None, "int": 7, "negative": -3, "huge": 2 ** 70, "float": 0.5, "nan": float("nan"), "text": "x",
             "bytes": b"x", "list": [1, 2], "nested": [[1], [2, 3]], "empty list": [], "dict": {"a": 1},
             "tuple": (1,), "array": None, "object array": None, "bool": True, "object": Other(), "operator": other}
    import numpy as np
    plain["array"] = np.ones((2, 2), np.float32)
    plain["object array"] = np.array([None], dtype=object)
    values = [(kind, plain[kind]) for kind in PROPERTY_KINDS]
    if isinstance(saved, dict):
        values += [("[%r] %s" % (key, kind), dict(saved, **{key: plain[kind]})) for key in list(saved)[:8]
                   for kind in PROPERTY_KINDS]
    return values


def operator_properties(op):
    """The names of an operator's properties: its class's data descriptors (the bound
    fields and properties) and its instance's own attributes."""
    import inspect
    cls = type(op)
    names = [n for n in sorted(dir(cls)) if not n.startswith("__")
             and inspect.isdatadescriptor(inspect.getattr_static(cls, n, None))]
    return names + sorted(k for k in getattr(op, "__dict__", {}) if not k.startswith("__"))


def _call_hook(target, hook):
    method = getattr(target, hook)
    try:
        method()
    except TypeError as e:  # a hook of the first generation takes its `need_append`
        if "argument" not in str(e) and "incompatible" not in str(e):
            raise
        method(1)


def property_sweep(front_end, first, workdir):
    """On the operators `first` to `first` + SWEEP_OPERATORS_PER_CASE - 1 of a compile by
    `front_end`: every property set to a value of each kind in turn (a dict's entries too),
    then the hooks of the operator and those of two of its readers called, the property then put
    back; an assignment or a hook may raise, never end the process. The outcome counts the
    assignments and the calls."""
    driver, ops = sweep_operators(front_end, workdir)
    assignments = calls = 0
    for index in range(first, min(first + SWEEP_OPERATORS_PER_CASE, len(ops))):
        op, other = ops[index], ops[(index + 1) % len(ops)]
        try:
            readers = list(op.output_ops)[:2]
        except Exception:  # noqa: BLE001 - an operator without readers' list
            readers = []
        targets = [(t, [h for h in (SWEEP_READER_HOOKS if t is not op else SWEEP_HOOKS) if callable(getattr(t, h, None))])
                   for t in [op] + readers]
        for name in operator_properties(op):
            try:
                saved = getattr(op, name)
            except Exception:  # noqa: BLE001 - a property that cannot be read now is not swept
                continue
            for _, value in _property_values(saved, other):
                try:
                    setattr(op, name, value)
                except Exception:  # noqa: BLE001 - a refusal of the value
                    continue
                assignments += 1
                for target, hooks in targets:
                    for hook in hooks:
                        calls += 1
                        try:
                            _call_hook(target, hook)
                        except Exception:  # noqa: BLE001 - any exception is a refusal the host can catch
                            pass
                try:
                    setattr(op, name, saved)
                except Exception:  # noqa: BLE001
                    pass
    del driver
    return "clean error", "%s operators %d-%d of %d: %d assignments, %d calls" % (
        front_end, first, min(first + SWEEP_OPERATORS_PER_CASE, len(ops)) - 1, len(ops), assignments, calls)


def property_sweep_size(front_end, workdir):
    """The number of operators of the sweep's compile by `front_end`, as the line."""
    return "clean error", str(len(sweep_operators(front_end, workdir)[1]))


# ---- running one case ----------------------------------------------------------------

def classify_exception(exc, printed):
    """The outcome of a failed compile and the line that shows it."""
    text = str(exc)
    if isinstance(exc, MemoryError):
        return "memory blow-up", "MemoryError"
    if isinstance(exc, SystemExit):
        errors = [line for line in printed if line.startswith("[ERROR] ")]
        line = errors[-1] if errors else ""
        clean = exc.code == 1 and line and not any(m in line for m in FOREIGN_MARKERS)
        return ("clean error" if clean else "foreign error"), line or "SystemExit(%r)" % (exc.code,)
    # the driver's lookups of configured names refuse with IndexError, as their callers expect
    from npu_compiler.cli import CompileError  # the command line's own refusals
    if isinstance(exc, (AssertionError, ValueError, IndexError, CompileError)) and text.startswith("[ERROR] ") \
            and len(text) < 1000:
        if not any(m in text for m in FOREIGN_MARKERS):
            return "clean error", _after_node_line(text, printed)
    if isinstance(exc, TypeError) and text in DRIVER_TYPE_ERRORS:
        # the lines naming the refused types' nodes ride on the refusal, as npuc prints them
        errors = [line for line in printed if line.startswith("[ERROR] ")] + list(getattr(exc, "node_lines", []))
        if errors and not any(m in line for line in errors for m in FOREIGN_MARKERS):
            return "clean error", errors[-1]
    return "foreign error", "%s: %s" % (type(exc).__name__, text[:300].replace("\n", "\\n"))


def _after_node_line(text, printed):
    """A refusal raised below its operator (a command field's overflow) follows the line
    "[ERROR] at node <name> (<type>):" the driver prints first: the two as one line, as the
    user reads them."""
    errors = [line for line in printed if line.startswith("[ERROR] ")]
    if errors and errors[-1].startswith("[ERROR] at node ") and errors[-1].endswith(":"):
        return errors[-1] + " " + text
    return text


# Refusals about what is no node: the file, a settings file, a flag or a configured name.
NOT_OF_A_NODE = ("PB_FILE", "setting", "--input", "--output", "INPUT_OPS", "OUTPUT_OPS", "model.pb", "probe")

# Internal wordings that say what check failed but not what of the graph fails it: a line
# ending in one of them is a refusal the user cannot act on, whatever node it names.
BARE_WORDINGS = tuple(re.compile(pattern) for pattern in (
    r"calculation is not supported\.$",
    r"concat shape error, axis: -?\d+, data shape \[[^\]]*\]!$",
    r"input_ops(\[-?\d+\])?( type| shape)? error!$",
    r"input\[\d+\] error!$",
    r"must be prepared[^:]*$",
    r"broadcasting error$",
))


def bare_wording(line):
    """Whether a refusal line ends in one of the internal wordings (BARE_WORDINGS)."""
    return any(pattern.search(line) for pattern in BARE_WORDINGS)


def _escaped(name, quote):
    """A node's name as the compiler's messages show it between `quote` characters: bytes
    outside printable ASCII, the quote and the backslash as \\xNN, cut after 200 bytes."""
    raw = name.encode("utf-8", "surrogateescape")
    out = "".join(chr(c) if 0x20 <= c < 0x7f and c not in (ord(quote), ord("\\")) else "\\x%02x" % c
                  for c in raw[:200])
    return out + ("..." if len(raw) > 200 else "")


def names_a_setting(line):
    """Whether a refusal line is about a setting of the settings table, named as its first
    word ("[ERROR] PRUNE_OPS_RATIO names no weight of the compile: ..."): a value the user
    gave, which names no node where it names nothing the graph holds."""
    from npu_compiler.platform.settings_table import SETTINGS
    found = re.match(r"\[ERROR\] ([A-Z][A-Z0-9_]*)\b", line)
    return bool(found) and any(row.name == found.group(1) for row in SETTINGS)


def names_a_node(line, data):
    """Whether a refusal line names a node of the frozen graph in `data` (as a whole name,
    not a part of a longer one, or quoted and escaped as the messages show odd names), or is
    about no node at all (NOT_OF_A_NODE, or a setting it names first)."""
    if any(marker in line for marker in NOT_OF_A_NODE) or names_a_setting(line):
        return True
    from tensorflow.core.framework import graph_pb2
    try:
        graph = graph_pb2.GraphDef.FromString(data)
    except Exception:  # noqa: a file that is no graph: its refusal is the file's
        return True
    edge = r"[\w/.\-]"
    for node in graph.node:
        if not node.name:
            # a node of no name is named by its empty quotes (and found by its place)
            if "named ''" in line:
                return True
            continue
        if re.search("(?<!%s)%s(?!%s)" % (edge, re.escape(node.name), edge), line):
            return True
        if any(q + _escaped(node.name, q) + q in line for q in "'\""):
            return True
    return False


def unnamed_refusal(line, data):
    """Whether a frozen graph's clean refusal names no node of it, or ends in a bare wording."""
    return bare_wording(line) or not names_a_node(line, data)


def compile_case(data, inputs, outputs, settings, target, workdir):
    """Compiles one model file held in `data` for `target` after reading the settings
    file held in `settings` (when not None), as the command line does; returns
    (outcome, line). The case's temporary directory is one of its own: it must be left
    empty, and nothing but the image of a compile may be written beside the model. Runs in
    the case's own process."""
    path = os.path.join(workdir, "model.pb")
    with open(path, "wb") as f:
        f.write(data)
    scratch = os.path.join(workdir, "tmp")
    os.mkdir(scratch)
    with _temporary_directory(scratch):
        outcome = _compile_outcome(path, inputs, outputs, settings, target, workdir)
    if outcome[0] == "clean error" and unnamed_refusal(outcome[1], data):
        outcome = (UNNAMED_REFUSAL, outcome[1])
    # beside the model only its image (when it compiled) and the settings file the case wrote
    kept = {"model.pb", "settings.yaml", "tmp"} | ({"model.bin"} if outcome[0] == "compiled" else set())
    left = sorted(set(os.listdir(workdir)) - kept) + ["tmp/" + name for name in sorted(os.listdir(scratch))]
    if left and outcome[0] not in ("foreign error", "memory blow-up"):
        return "foreign error", "left %s behind: %s" % (left, outcome[1])
    return outcome


def _compile_outcome(path, inputs, outputs, settings, target, workdir):
    """compile_case's outcome, before what the directories hold is seen."""
    from npu_compiler.d180.config import Config
    from npu_compiler.platform.config import load_settings
    from npu_compiler.d180.pack import PackFactory
    from npu_compiler import cli

    Config.CONFIG_DIR, Config.MODEL_FILE = workdir, "model.pb"
    Config.INPUT_OPS, Config.OUTPUT_OPS = dict(inputs), list(outputs)
    Config.OUTPUT_FILE = os.path.join(workdir, "model.bin")
    printed = io.StringIO()
    stdout, sys.stdout = sys.stdout, printed
    try:
        if settings is not None:
            settings_path = os.path.join(workdir, "settings.yaml")
            with open(settings_path, "wb") as f:
                f.write(settings)
            load_settings(settings_path)
        # the command line's checks of the named inputs and outputs against the graph,
        # which the load makes as it finds the model's interface
        model = cli._read_model(path, "--model")
        parcel = cli._parcel(Config, target, model, cli._named_interface(Config, "--input", "--output"))
        PackFactory.get_packager("raw").package(parcel)
        outcome = ("compiled", "")
    except BaseException as exc:  # every way out is classified
        outcome = classify_exception(exc, printed.getvalue().splitlines())
    finally:
        sys.stdout = stdout
    return outcome


def tensorflow_case(data, outputs, workdir):
    """TensorFlow's own import of a frozen graph the compiler compiled, in a process of its
    own (forked from the server, as the compile's was): ("compiled", "") where TensorFlow
    takes it, else "tensorflow rejects" with its refusal on one line, or "tensorflow
    rejects off the path" where the node it names is none the outputs read."""
    refusal = tensorflow_refusal(data)
    if refusal is None:
        return "compiled", ""
    named = refused_node(refusal)
    if named is not None and named not in nodes_read_by(data, outputs):
        return "tensorflow rejects off the path", refusal
    return "tensorflow rejects", refusal


def tensorflow_refusal(data):
    """TensorFlow's own import of the frozen graph in `data` (its checks of every node
    against its operation and of the shapes): its refusal on one line, or None (a shape
    function's refusal names its node on a later line: "... for '{{node y}} = ...'")."""
    import tensorflow as tf
    from tensorflow.core.framework import graph_pb2
    try:
        # as it stands, annotations too: TensorFlow's import checks an "_output_shapes" against
        # the node and a "_class" against the graph, and a graph it refuses so compiles nowhere
        graph = graph_pb2.GraphDef.FromString(data)
        with tf.Graph().as_default():
            tf.graph_util.import_graph_def(graph, name="")
    except Exception as exc:  # any refusal of TensorFlow's
        return ("%s: %s" % (type(exc).__name__, " ".join(str(exc).split())))[:300]
    return None


# How TensorFlow's refusals name their node: "{{node y}}", "Input 1 of node y was passed ...".
REFUSED_NODE = (re.compile(r"\{\{node ([^}]+)\}\}"), re.compile(r"\bof node (\S+) was passed"),
                re.compile(r"\bnode '([^']+)'"), re.compile(r"\bnode (\S+?)[:,]? "))


def refused_node(refusal):
    """The node a TensorFlow refusal names, or None."""
    for pattern in REFUSED_NODE:
        match = pattern.search(refusal)
        if match:
            return match.group(1)
    return None


def nodes_read_by(data, outputs):
    """The names of the nodes the outputs of the graph in `data` read, themselves included."""
    from tensorflow.core.framework import graph_pb2
    graph = graph_pb2.GraphDef.FromString(data)
    inputs = {}
    for node in graph.node:
        inputs.setdefault(node.name, []).extend(text.lstrip("^").split(":")[0] for text in node.input)
    seen, todo = set(), list(outputs)
    while todo:
        name = todo.pop()
        if name not in seen:
            seen.add(name)
            todo.extend(inputs.get(name, ()))
    return seen


def _vm_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    return 0


# Probes of the runner itself: each ends its process in one of the bad ways.
def probe_crash(workdir):
    import ctypes
    ctypes.string_at(0)


def probe_hang(workdir):
    while True:
        time.sleep(1)


def probe_memory(workdir):
    return "compiled", str(len(bytearray(64 << 30)))


def probe_clean(workdir):
    return "clean error", "[ERROR] probe"


def _run_in_child(func, args, time_limit, memory_margin, result_fd, workdir):
    """Body of a case's process: limits, then `func(*args, workdir)`, the result and
    the peak RSS written to `result_fd`. An exception of the harness's own before the case
    runs (a limit the process may not set) is answered as a harness error, not left to look
    like a compiler that ended without a result."""
    try:
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.dup2(devnull, 2)
            limit = _vm_bytes() + memory_margin
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # a crash writes no core file
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
        except Exception as e:  # noqa: BLE001 - whatever stops the case before it runs is the harness's
            os.write(result_fd, pickle.dumps((HARNESS_ERROR, "before the case ran: %s: %s" % (type(e).__name__, e),
                                              0, 0.0)))
            return
        signal.alarm(time_limit)
        began = time.monotonic()
        try:
            outcome, line = func(*args, workdir)
        except MemoryError:
            outcome, line = "memory blow-up", "MemoryError"
        signal.alarm(0)
        seconds = time.monotonic() - began
        reply = pickle.dumps((outcome, line[:500], resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, seconds))
        os.write(result_fd, reply)
    finally:
        os._exit(0)


def _run_case(func, args, time_limit, memory_margin):
    """Forks the process of one case and waits for it: (outcome, line, peak RSS in KiB,
    seconds); RSS and seconds are 0 where the process gave no answer. The case's working
    directory is made here and removed once its process has ended, however it ended (a
    process its alarm or a kill ends removes nothing)."""
    workdir = tempfile.mkdtemp(prefix="npu-fuzz-")
    try:
        return _wait_for_case(func, args, time_limit, memory_margin, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def _wait_for_case(func, args, time_limit, memory_margin, workdir):
    read_fd, write_fd = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_fd)
        _run_in_child(func, args, time_limit, memory_margin, write_fd, workdir)
    os.close(write_fd)
    chunks = []
    deadline = time.monotonic() + time_limit + 30
    status = None
    while status is None:
        ready, _, _ = select.select([read_fd], [], [], 0.05)
        if ready:
            chunk = os.read(read_fd, 1 << 16)
            if chunk:
                chunks.append(chunk)
                continue
        done, code = os.waitpid(pid, os.WNOHANG)
        if done:
            status = code
        elif time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(read_fd)
            return "hang", "no answer in %d s" % (time_limit + 30), 0, 0
    while True:
        chunk = os.read(read_fd, 1 << 16)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(read_fd)
    if chunks:
        return pickle.loads(b"".join(chunks))
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        if sig == signal.SIGALRM:
            return "hang", "time limit of %d s reached" % time_limit, 0, 0
        return "crash", "killed by %s" % signal.Signals(sig).name, 0, 0
    return "crash", "process ended with status %d and no result" % os.WEXITSTATUS(status), 0, 0


def _serve():
    """A case server: loads the compiler once (nothing of it runs here), then answers
    each request (function name, arguments, time limit, memory margin) read from stdin
    with the result of a case process forked for it."""
    out = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)  # what the compiler prints on loading stays off the answer channel
    for module in SERVER_MODULES:
        importlib.import_module(module)
    _import_frameworks()
    requests = sys.stdin.buffer
    _write_message(out, "ready")
    while True:
        request = _read_message(requests)
        if request is None:
            return 0
        func_name, args, time_limit, memory_margin = request
        result = _run_case(globals()[func_name], args, time_limit, memory_margin)
        if func_name == "compile_case" and result[0] == "compiled":
            data, outputs = args[0], args[2]
            checked = _run_case(tensorflow_case, (data, outputs), time_limit, memory_margin)
            line = checked[1] if checked[0] in ("compiled", "tensorflow rejects", "tensorflow rejects off the path") \
                else "TensorFlow's import: " + checked[1]
            result = (checked[0], line) + tuple(result[2:])
        _write_message(out, result)


def _import_frameworks():
    """TensorFlow and torch, imported once in the server as a compile imports them (without
    Keras's optional packages; torch on one thread): every case's process has them from its
    fork on, where each compile, TensorFlow's check of a compiled graph and each TorchScript
    case imported them anew (seconds a case). Both leave the process on one thread, so the
    forks stay sound."""
    from npu_compiler.lean_import import import_tensorflow
    import_tensorflow()
    import torch  # noqa: F401


def _write_message(stream, value):
    data = pickle.dumps(value)
    stream.write(struct.pack("<Q", len(data)) + data)
    stream.flush()


def _read_message(stream):
    head = stream.read(8)
    if len(head) < 8:
        return None
    (size,) = struct.unpack("<Q", head)
    return pickle.loads(stream.read(size))


class Runner:
    """Runs functions of this file each in a process of its own, forked from a server
    that has loaded the compiler but run nothing of it: no case sees another's state,
    and a crash, hang or memory blow-up ends only its own process."""

    def __init__(self, jobs=2, time_limit=TIME_LIMIT, memory_margin=MEMORY_MARGIN):
        env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3", OMP_NUM_THREADS="1")
        command = [sys.executable, os.path.abspath(__file__), "--serve"]
        self.time_limit, self.memory_margin = time_limit, memory_margin
        self.servers = [subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, env=env) for _ in range(max(1, jobs))]
        for server in self.servers:
            if _read_message(server.stdout) != "ready":
                raise RuntimeError("the case server did not start")

    def close(self):
        for server in self.servers:
            server.stdin.close()
            server.wait()

    def run(self, calls):
        """Runs each (key, function name, args) and yields (key, outcome, line, peak RSS
        in KiB, seconds); the function is called as func(*args, workdir) and returns
        (outcome, line)."""
        calls = iter(calls)
        busy = {}
        idle = list(self.servers)
        more = True
        while more or busy:
            while more and idle:
                call = next(calls, None)
                if call is None:
                    more = False
                    break
                key, func_name, args = call
                server = idle.pop()
                _write_message(server.stdin, (func_name, args, self.time_limit, self.memory_margin))
                busy[server.stdout.fileno()] = (server, key)
            if not busy:
                continue
            ready, _, _ = select.select(list(busy), [], [])
            for fd in ready:
                server, key = busy.pop(fd)
                outcome, line, rss, seconds = _read_message(server.stdout)
                idle.append(server)
                yield key, outcome, line, rss, seconds


class Report:
    """What a run found: outcomes by class, the bad cases, the largest peak RSS (KiB) and
    the longest case (seconds, index)."""

    def __init__(self):
        self.counts = collections.Counter()
        self.bad = []
        self.peak = 0
        self.slowest = (0.0, None)
        self.bug_lines = 0      # cases whose line is a "[BUG] " one
        self.past_4_gib = 0     # cases whose peak RSS passed 4 GiB, or that ran out of memory
        self.off_path = []      # compiled cases TensorFlow refuses for a node no output reads
        self.unnamed = []       # refusals whose line names no node
        self.harness = []       # cases the harness could not run
        self.left_behind = 0    # cases that left a file beside the model or in their temporary directory
        self.by_target = collections.defaultdict(collections.Counter)  # target -> outcome -> cases

    def table(self):
        """The run's figures, one per line: cases, crashes, "[BUG] " lines, runs past 4 GB,
        compiled graphs TensorFlow's import rejects, compiled files torch rejects, then every
        outcome."""
        rows = [("cases", sum(self.counts.values())), ("compiled", self.counts["compiled"]),
                ("refused", self.counts["clean error"] + self.counts[UNNAMED_REFUSAL]),
                ("  of them naming no node or in bare words", self.counts[UNNAMED_REFUSAL]),
                ("crashes", self.counts["crash"]),
                ('"[BUG] " lines', self.bug_lines), ("files left behind", self.left_behind),
                ("runs past 4 GB", self.past_4_gib),
                ("compiled, rejected by TensorFlow", self.counts["tensorflow rejects"]),
                ("  of them off the output's path", self.counts["tensorflow rejects off the path"]),
                ("compiled, rejected by torch", self.counts["torch rejects"])]
        rows += [(outcome, self.counts[outcome]) for outcome in OUTCOMES]
        return ["  %-42s %d" % row for row in rows] + self.target_mix()

    def unnamed_wordings(self):
        """The refusals naming no node (or in a bare wording), one line per wording with its
        count and its first case, most frequent first."""
        wordings = collections.Counter(_wording(line) for _, _, _, line in self.unnamed)
        first = {}
        for index, _, _, line in self.unnamed:
            first.setdefault(_wording(line), index)
        return ["  %6d  %s (case %s)" % (count, wording, first[wording]) for wording, count in wordings.most_common()]

    def target_mix(self):
        """A line per target (the frozen graphs' compiles) with its share of the cases and its
        outcomes, the direct operator calls on a line of their own."""
        total = sum(self.counts.values()) or 1
        lines = []
        for target in sorted(self.by_target):
            counts = self.by_target[target]
            cases = sum(counts.values())
            outcomes = ", ".join("%s %d" % (o, counts[o]) for o in OUTCOMES if counts[o])
            lines.append("  %-9s %6d cases (%4.1f %%): %s" % (target, cases, 100.0 * cases / total, outcomes))
        return lines


def _wording(line):
    """A refusal line's wording: the bare wording it ends in, or the whole line, with what
    varies from graph to graph made alike (quoted texts, bracketed lists, numbers)."""
    found = next((m for m in (p.search(line) for p in BARE_WORDINGS) if m), None)
    text = "... " + found.group(0) if found else line
    text = re.sub(r"'(?:[^'\\]|\\.)*'", "'…'", text)
    text = re.sub(r"\[[^\]]*\]", "[…]", text)
    return re.sub(r"-?\b\d+\b", "N", text)


def _target_of(description):
    """The target a case's description ends with ("... (d100)"), or what else it is."""
    found = re.search(r"\((v120|d180|d100)\)$", description)
    return found.group(1) if found else "operator" if description.startswith("operator") else "other"


def fuzz(cases, seed=1, runner=None, start=0, mode="graph", targets=TARGETS):
    """Runs `cases` cases of `mode` on `runner` (a new Runner of two servers when None);
    returns a Report."""
    descriptions = {}

    def calls():
        for index in range(start, start + cases):
            description, func_name, args = make_case(seed, index, mode, targets)
            descriptions[index] = description
            yield index, func_name, args

    report = Report()
    own = runner is None
    runner = runner or Runner()
    try:
        for index, outcome, line, rss, seconds in runner.run(calls()):
            report.counts[outcome] += 1
            report.by_target[_target_of(descriptions.get(index, ""))][outcome] += 1
            report.peak = max(report.peak, rss)
            report.slowest = max(report.slowest, (seconds, index), key=lambda s: s[0])
            # a direct call's refusal may be a "[BUG] " one: the caller broke the hooks' order
            report.bug_lines += "[BUG] " in line and not descriptions.get(index, "").startswith("operator call")
            report.past_4_gib += rss > (4 << 20) or outcome == "memory blow-up"
            report.left_behind += outcome == "foreign error" and line.startswith("left [")
            if outcome in BAD_OUTCOMES:
                report.bad.append((index, descriptions.get(index), outcome, line))
            elif outcome == "tensorflow rejects off the path":
                report.off_path.append((index, descriptions.get(index), outcome, line))
            elif outcome == UNNAMED_REFUSAL:
                report.unnamed.append((index, descriptions.get(index), outcome, line))
            elif outcome == HARNESS_ERROR:
                report.harness.append((index, descriptions.get(index), outcome, line))
    finally:
        if own:
            runner.close()
    return report


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--mode", choices=MODES, default="graph", help="frozen graphs or TorchScript files")
    p.add_argument("--cases", type=int, default=10000)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--start", type=int, default=0, help="index of the first case")
    p.add_argument("--jobs", type=int, default=2)
    p.add_argument("--show", type=int, default=20, help="bad cases to list")
    p.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--time-limit", type=int, default=TIME_LIMIT, help="seconds per case")
    p.add_argument("--memory-margin", type=int, default=MEMORY_MARGIN,
                   help="bytes of address space a case may add to its server's")
    args = p.parse_args(argv)
    if args.serve:
        return _serve()
    began = time.monotonic()
    runner = Runner(args.jobs, args.time_limit, args.memory_margin)
    try:
        report = fuzz(args.cases, args.seed, runner, args.start, args.mode)
    finally:
        runner.close()
    seconds, slowest = report.slowest
    print("%d %s cases, seed %d, %.0f s, largest peak RSS %d MiB, longest case %.1f s (case %s)" % (
        sum(report.counts.values()), args.mode, args.seed, time.monotonic() - began, report.peak // 1024, seconds, slowest))
    for row in report.table():
        print(row)
    if report.unnamed:
        print("refusals naming no node or in bare words, by wording:")
        for row in report.unnamed_wordings():
            print(row)
    for index, description, outcome, line in (report.bad + report.harness + report.unnamed + report.off_path)[:args.show]:
        print("  case %d (%s): %s: %s" % (index, description, outcome, line))
    return 1 if report.bad or report.harness else 0


if __name__ == "__main__":
    sys.exit(main())
