"""The load's rules of the operations' inputs held to TensorFlow's own import, case by case.

For every operation a compile takes and every one of its inputs, the input is declared of
each rank from 0 to 5 (a Placeholder whose dimensions are all unknown) beside inputs of
unknown rank, so that nothing but that input's own rank is there to refuse: the load must
refuse the graph for that input's rank exactly where TensorFlow's import does. The sizes of
shapes and a Select's condition are held to it the same way, on the values and shapes
TensorFlow's rules look at."""
import re

import numpy as np
import pytest

F, I, B = "float32", "int32", "bool"
WINDOW = {"strides": [1, 1, 1, 1], "padding": b"SAME"}
POOL = dict(WINDOW, ksize=[1, 1, 1, 1])


class In:
    """An input of an operation: its element type; what it is while another input's rank is
    tried (None: a Placeholder of unknown rank, dims: a Placeholder of that shape, an array:
    a Const), where TensorFlow's rule of the other input looks only past a known rank or
    value; and the size its own dimensions take while its rank is tried (-1: unknown)."""

    def __init__(self, dtype, beside=None, size=-1):
        self.dtype, self.beside, self.size = dtype, beside, size


def one(value):
    return np.array([value], np.int32)


# Every operation of the TensorFlow rows of the README's "What compiles" that reads a tensor
# input (beside those that take any rank of each: the element-wise ones, Shape, Rank, Cast,
# Identity, ...): its attributes and its inputs.
OPERATIONS = {
    "Reshape": ({"T": F, "Tshape": I}, [In(F), In(I)]),
    "Squeeze": ({"T": F}, [In(F)]),
    "ExpandDims": ({"T": F, "Tdim": I}, [In(F), In(I)]),
    "MatMul": ({"T": F}, [In(F), In(F)]),
    "BatchMatMul": ({"T": F}, [In(F), In(F)]),
    "BatchMatMulV2": ({"T": F}, [In(F), In(F)]),
    "Conv2D": (dict(WINDOW, T=F), [In(F), In(F)]),
    "DepthwiseConv2dNative": (dict(WINDOW, T=F), [In(F), In(F)]),
    "Conv2DBackpropInput": (dict(WINDOW, T=F), [In(I), In(F), In(F)]),
    "Transpose": ({"T": F, "Tperm": I}, [In(F, [-1, -1]), In(I)]),
    "BiasAdd": ({"T": F}, [In(F), In(F)]),
    "Concat": ({"T": F, "N": 2}, [In(I), In(F), In(F)]),
    "ConcatV2": ({"T": F, "N": 2, "Tidx": I}, [In(F), In(F), In(I)]),
    "StridedSlice": ({"T": F, "Index": I}, [In(F), In(I, one(0)), In(I, one(1)), In(I, one(1))]),
    "Slice": ({"T": F, "Index": I}, [In(F), In(I), In(I)]),
    "Sum": ({"T": F, "Tidx": I}, [In(F), In(I)]),
    "Mean": ({"T": F, "Tidx": I}, [In(F), In(I)]),
    "Max": ({"T": F, "Tidx": I}, [In(F), In(I)]),
    "Min": ({"T": F, "Tidx": I}, [In(F), In(I)]),
    "Prod": ({"T": F, "Tidx": I}, [In(F), In(I)]),
    "All": ({"Tidx": I}, [In(B), In(I)]),
    "Any": ({"Tidx": I}, [In(B), In(I)]),
    "MaxPool": (dict(POOL, T=F), [In(F)]),
    "AvgPool": (dict(POOL, T=F), [In(F)]),
    "Split": ({"T": F, "num_split": 2}, [In(I), In(F)]),
    "Pack": ({"T": F, "N": 2}, [In(F), In(F)]),
    "Unpack": ({"T": F, "num": 2}, [In(F)]),
    "FusedBatchNorm": ({"T": F, "is_training": False}, [In(F)] * 5),
    "FusedBatchNormV2": ({"T": F, "U": F, "is_training": False}, [In(F)] * 5),
    "FusedBatchNormV3": ({"T": F, "U": F, "is_training": False}, [In(F)] * 5),
    "SpaceToBatchND": ({"T": F}, [In(F), In(I, np.array([2, 2], np.int32), 2), In(I)]),
    "BatchToSpaceND": ({"T": F}, [In(F), In(I, np.array([2, 2], np.int32), 2), In(I)]),
    "Pad": ({"T": F}, [In(F), In(I)]),
    "Softmax": ({"T": F}, [In(F)]),
    "LogSoftmax": ({"T": F}, [In(F)]),
    "Fill": ({"T": F}, [In(I), In(F)]),
    "Range": ({"Tidx": I}, [In(I), In(I), In(I)]),
    "Gather": ({"Tparams": F, "Tindices": I}, [In(F), In(I)]),
    "GatherV2": ({"Tparams": F, "Tindices": I, "Taxis": I}, [In(F), In(I), In(I)]),
    "Tile": ({"T": F}, [In(F), In(I)]),
    "ReverseV2": ({"T": F}, [In(F), In(I)]),
    "Select": ({"T": F}, [In(B), In(F), In(F)]),
    "ListDiff": ({"T": I}, [In(I), In(I)]),
    "AddN": ({"T": F, "N": 2}, [In(F), In(F)]),
    "Switch": ({"T": F}, [In(F), In(B)]),
    "LoopCond": ({}, [In(B)]),
    "TensorArrayV3": ({"dtype": F}, [In(I)]),
    "TensorArrayReadV3": ({"dtype": F}, [In("resource"), In(I), In(F)]),
    "TensorArrayWriteV3": ({"T": F}, [In("resource"), In(I), In(F), In(F)]),
    "TensorArrayGatherV3": ({"dtype": F}, [In("resource"), In(I), In(F)]),
    "TensorArrayScatterV3": ({"T": F}, [In("resource"), In(I), In(F), In(F)]),
    "TensorArraySizeV3": ({}, [In("resource"), In(F)]),
}
RANKS = range(6)

# The operations a compile takes whose every input TensorFlow's import takes at any rank (the
# element-wise ones broadcast, the control-flow ones pass their data on).
ANY_RANK = {
    "Placeholder", "Const", "Identity", "Add", "AddV2", "Sub", "Mul", "Div", "RealDiv", "Relu", "Relu6", "Selu",
    "Sigmoid", "Tanh", "Log", "Exp", "Pow", "Shape", "Square", "Sqrt", "Reciprocal", "Neg", "Rsqrt",
    "SquaredDifference", "Abs", "Rank", "Cast", "Less", "Equal", "GreaterEqual", "LessEqual", "Maximum", "Minimum",
    "FloorDiv", "FloorMod", "LogicalAnd", "LogicalOr", "LogicalXor", "LogicalNot", "StopGradient", "Print", "Assert",
    "Merge", "Enter", "Exit", "NextIteration",
}


def test_every_operation_a_compile_takes_has_its_inputs_tried():
    """A type the factories take from now on is tried here, or named as one of any rank."""
    from npu_compiler.d100 import ops
    from npu_compiler.v150.graphdef_layers import OpsFactory
    compiled = {t for t, entry in OpsFactory.OPS_MAP.items() if entry["is_tf_op"]}
    compiled |= {t for t, entry in ops.OpsFactory.OPS_MAP.items() if entry["is_tf_op"] and t in ops.BUILT_OP_TYPES}
    assert sorted(compiled - set(OPERATIONS) - ANY_RANK) == []


def set_attr(node, key, value):
    from tensorflow.python.framework import dtypes
    if isinstance(value, bytes):
        node.attr[key].s = value
    elif isinstance(value, bool):
        node.attr[key].b = value
    elif isinstance(value, int):
        node.attr[key].i = value
    elif isinstance(value, list):
        node.attr[key].list.i.extend(value)
    else:
        node.attr[key].type = dtypes.as_dtype(value).as_datatype_enum


def operation_graph(op, inputs):
    """A graph of one node `y` of `op` reading `inputs`: a Placeholder per (dtype, dims)
    (dims None: of unknown rank; -1 an unknown dimension), a Const per numpy array."""
    import tensorflow as tf
    from tensorflow.core.framework import graph_pb2
    attrs, _ = OPERATIONS[op]
    g = graph_pb2.GraphDef()
    g.versions.producer = tf.version.GRAPH_DEF_VERSION  # the shape rules in full, as for any exporter now
    for k, given in enumerate(inputs):
        n = g.node.add(name="in%d" % k)
        if isinstance(given, np.ndarray):
            n.op = "Const"
            n.attr["value"].tensor.CopyFrom(tf.make_tensor_proto(given))
            set_attr(n, "dtype", given.dtype.name)
            continue
        n.op = "Placeholder"
        dtype, dims = given
        set_attr(n, "dtype", dtype)
        shape = n.attr["shape"].shape
        if dims is None:
            shape.unknown_rank = True
        else:
            shape.SetInParent()
            for d in dims:
                shape.dim.add().size = d
    y = g.node.add(name="y", op=op, input=["in%d" % k for k in range(len(inputs))])
    for key, value in attrs.items():
        set_attr(y, key, value)
    return g


def tensorflow_refusal(graph_def):
    """TensorFlow's words refusing the graph at import, or None."""
    import tensorflow as tf
    try:
        with tf.Graph().as_default():
            tf.compat.v1.import_graph_def(graph_def, name="")
    except ValueError as e:
        return str(e)
    return None


class EveryType:
    """An operation factory that takes every type: the load's rules alone are looked at."""

    @staticmethod
    def get_op_by_type(op):
        return object


def load_refusal(graph_def, path, config):
    """The load's refusal of the graph (the "[ERROR] " line), or None where it loads; for
    v120, whose load runs the checks every target's load runs."""
    from npu_compiler.v120.graphdef_driver import load_frozen_graph
    path.write_bytes(graph_def.SerializeToString())
    config.CONFIG_DIR, config.MODEL_FILE = str(path.parent), path.name
    config.INPUT_OPS, config.OUTPUT_OPS = {}, ["y"]
    try:
        load_frozen_graph(str(path), config, factory=EveryType, target="v120")
    except (AssertionError, SystemExit, ValueError, TypeError, IndexError) as e:
        return str(e)
    return None


def rank_cases():
    for op, (_, inputs) in OPERATIONS.items():
        for k in range(len(inputs)):
            yield pytest.param(op, k, id="%s-input%d" % (op, k))


@pytest.mark.parametrize("op, k", rank_cases())
def test_an_input_is_refused_for_its_rank_where_tensorflow_refuses_it(tmp_path, config, op, k):
    _, slots = OPERATIONS[op]
    tensorflow_refuses, load_refuses = [], []
    for rank in RANKS:
        inputs = [slot.beside if isinstance(slot.beside, np.ndarray) else (slot.dtype, slot.beside) for slot in slots]
        inputs[k] = (slots[k].dtype, [slots[k].size] * rank)
        graph_def = operation_graph(op, inputs)
        if tensorflow_refusal(graph_def):
            tensorflow_refuses.append(rank)
        line = load_refusal(graph_def, tmp_path / "m.pb", config)
        if line and re.match(r"\[ERROR\] node 'y' \(%s\): input %d 'in%d' is of rank %d " % (op, k, k, rank), line):
            load_refuses.append(rank)
    assert len(tensorflow_refuses) < len(RANKS), "TensorFlow takes the input at no rank: no case of its rank"
    assert load_refuses == tensorflow_refuses, "the load refuses ranks %s, TensorFlow %s" % (load_refuses,
                                                                                        tensorflow_refuses)


def ints(*values):
    return np.array(values, np.int32)


# The sizes TensorFlow's shape functions read from a Const: each at least -1 (unknown), a
# Fill's at least 0. (A Reshape's second -1 TensorFlow's import takes and its run refuses.)
SIZE_CASES = [
    ("Reshape", [(F, [2, 4]), ints(1, -2)]),
    ("Reshape", [(F, [2, 4]), ints(-1, 8)]),
    ("Fill", [ints(2, -1), (F, [])]),
    ("Fill", [ints(2, -2), (F, [])]),
    ("Fill", [ints(2, 0), (F, [])]),
    ("Tile", [(F, [2, 4]), ints(1, -2)]),
    ("Tile", [(F, [2, 4]), ints(1, -1)]),
    ("Slice", [(F, [2, 4]), ints(0, 0), ints(1, -2)]),
    ("Slice", [(F, [2, 4]), ints(0, 0), ints(-1, -1)]),
    ("Conv2DBackpropInput", [ints(1, 4, -2, 3), (F, [1, 1, 3, 3]), (F, [1, 4, 4, 3])]),
    ("Conv2DBackpropInput", [ints(1, -1, -1, 3), (F, [1, 1, 3, 3]), (F, [1, 4, 4, 3])]),
]


@pytest.mark.parametrize("op, inputs", SIZE_CASES, ids=[
    " ".join([op] + [str(i.tolist()) for i in inputs if isinstance(i, np.ndarray)]) for op, inputs in SIZE_CASES])
def test_the_sizes_of_a_shape_are_refused_where_tensorflow_refuses_them(tmp_path, config, op, inputs):
    graph_def = operation_graph(op, inputs)
    said = tensorflow_refusal(graph_def)
    line = load_refusal(graph_def, tmp_path / "m.pb", config)
    if said is None:
        assert line is None or " holds " not in line, line
    else:
        assert re.search(r"Invalid value in tensor used for shape: -2|Fill dimensions must be >= 0", said), said
        least = 0 if op == "Fill" else -1
        k = next(k for k, i in enumerate(inputs) if isinstance(i, np.ndarray) and (i < least).any())
        assert re.match(r"\[ERROR\] node 'y' \(%s\): input %d 'in%d' holds the size -\d in the " % (op, k, k), line), line


# A Select's condition and operands (Placeholders of these shapes, -1 unknown).
SELECT_CASES = [
    ([2, 4], [2, 4], [2, 4]),
    ([], [2, 4], [2, 4]),
    ([2], [2, 4], [2, 4]),
    ([-1], [2, 4], [2, 4]),
    ([4], [2, 4], [2, 4]),
    ([1], [2, 4], [2, 4]),
    ([2], [], []),
    ([], [], []),
    ([2, 1], [2, 4], [2, 4]),
    ([2, 4, 1], [2, 4], [2, 4]),
    ([2, 4], [2, 4], [2, -1]),
    ([2, 4], [-1, 4], [2, -1]),
    ([3], [-1, 4], [2, -1]),
    ([2, 4], [2, 4], [4]),
    ([1], [1, 8], [8, 8]),
    ([8], [-1, 8], [-1, 8]),
]


@pytest.mark.parametrize("cond, then, other", SELECT_CASES, ids=[str(c) for c in SELECT_CASES])
def test_a_select_is_refused_where_tensorflow_refuses_its_shapes(tmp_path, config, cond, then, other):
    graph_def = operation_graph("Select", [(B, cond), (F, then), (F, other)])
    said = tensorflow_refusal(graph_def)
    line = load_refusal(graph_def, tmp_path / "m.pb", config)
    refused = line is not None and line.startswith("[ERROR] node 'y' (Select): input")
    assert refused == (said is not None), (said, line)
