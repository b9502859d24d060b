"""Broken frozen graphs through the command line: each ends with one "[ERROR] " line
naming what is wrong, status 1 and no output file, before anything of it is evaluated."""
import os

import numpy as np
import pytest

LIMIT = "more than the 268435456 bytes of an NPU address space"


def huge_const(g, dims):
    g.const("c", dims)
    g.identity("y", "c")


def cycle(g):
    g.placeholder("x", [1, 4])
    g.identity("y", "a")
    g.identity("a", "b")
    g.identity("b", "a")


def duplicate(g):
    g.placeholder("x", [1, 4])
    g.identity("y", "x")
    g.identity("y", "x")


def missing_attr(g):
    g.placeholder("x", [1, 4])
    g.node("y", "Identity", ["x"])


def dangling(g):
    g.placeholder("x", [1, 4])
    g.identity("y", "ghost")


def noop_data(g):
    g.placeholder("x", [1, 4])
    g.node("n", "NoOp")
    g.identity("y", "n")


def noop_with_data_input(g):
    """A NoOp reading data (TensorFlow's import refuses it), which a node waits on."""
    g.placeholder("x", [1, 4])
    g.node("n", "NoOp", ["x"])
    g.identity("y", ["x", "^n"])


def unknown_rank_with_dims(g):
    g.placeholder("x", [1, 4]).attr["shape"].shape.unknown_rank = True
    g.identity("y", "x")


def unread_array_of_unknown_rank_with_dims(g):
    """A TensorArray that nothing reads, its element shape of unknown rank yet with a
    dimension (TensorFlow's import refuses the whole graph)."""
    g.placeholder("x", [1, 4])
    g.identity("y", "x")
    g.const("size", [], [3], dtype=g.types.DT_INT32)
    array = g.node("ta", "TensorArrayV3", ["size"], dtype=g.types.DT_FLOAT)
    array.attr["element_shape"].shape.unknown_rank = True
    array.attr["element_shape"].shape.dim.add().size = 4


def two_inputs(g):
    g.placeholder("x", [1, 4])
    g.identity("y", ["x", "x"])


def int_into_float(g):
    g.placeholder("x", [1, 4])
    g.const("c", [1, 4], [3], dtype=g.types.DT_INT32)
    g.identity("y", "c")


def second_output(g):
    g.placeholder("x", [1, 4])
    g.identity("y", "x:1")


def short_content(g):
    g.placeholder("x", [1, 4])
    c = g.const("c", [2, 4], [])
    c.attr["value"].tensor.tensor_content = b"\0" * 12
    g.identity("y", "c")


def negative_dim(g):
    g.placeholder("x", [1, 4])
    g.const("c", [2, -5], [])
    g.identity("y", "c")


def unknown_attr(g):
    g.placeholder("x", [1, 4])
    g.identity("y", "x").attr["colour"].s = b"red"


def unknown_type(g):
    g.placeholder("x", [1, 4])
    g.identity("y", "x", dtype=999)


def control_first(g):
    g.placeholder("x", [1, 4])
    g.const("c", [1])
    g.identity("y", ["^c", "x"])


def concat_count(g, count):
    g.placeholder("x", [1, 4])
    g.const("axis", [], [1], dtype=g.types.DT_INT32)
    g.node("y", "ConcatV2", ["x", "x", "axis"], T=g.types.DT_FLOAT, Tidx=g.types.DT_INT32).attr["N"].i = count


def concat_of(g, dtype, axis_dtype=None):
    g.placeholder("x", [1, 4])
    axis_dtype = axis_dtype or g.types.DT_INT32
    g.const("axis", [], [1], dtype=axis_dtype)
    g.node("y", "ConcatV2", ["x", "x", "axis"], T=dtype, Tidx=g.types.DT_INT32).attr["N"].i = 2


def split_read(g, port, dtype):
    g.placeholder("x", [1, 4])
    g.const("axis", [], [1], dtype=g.types.DT_INT32)
    g.node("s", "Split", ["axis", "x"], T=g.types.DT_FLOAT).attr["num_split"].i = 2
    g.identity("y", "s:%d" % port, dtype=dtype)


def pool_attr(g, key, value):
    g.placeholder("x", [1, 4])
    n = g.node("y", "MaxPool", ["x"], T=g.types.DT_FLOAT)
    n.attr["ksize"].list.i.extend([1, 1, 1, 1])
    n.attr["strides"].list.i.extend([1, 1, 1, 1])
    n.attr["padding"].s = b"VALID"
    n.attr[key].s = value


def const_value_type(g):
    g.placeholder("x", [1, 4])
    c = g.const("c", [1, 4], [1, 2, 3, 4], dtype=g.types.DT_INT32)
    c.attr["value"].tensor.dtype = g.types.DT_FLOAT
    g.identity("y", "x")


def add_mismatch(g):
    g.placeholder("x", [1, 4])
    g.const("c", [3], [1.0, 2.0, 3.0])
    g.node("y", "AddV2", ["x", "c"], T=g.types.DT_FLOAT)


def relu_of_type(g, dtype):
    g.placeholder("x", [1, 4])
    g.node("y", "Relu", ["x"], T=dtype)


def pad_with_control_input(g):
    g.placeholder("x", [1, 4])
    g.const("p", [2, 2], [0, 0, 1, 1], dtype=g.types.DT_INT32)
    g.const("c", [1], [1.0])
    g.node("y", "Pad", ["x", "p", "^c"], T=g.types.DT_FLOAT, Tpaddings=g.types.DT_INT32)


def pow_with_control_input(g):
    g.placeholder("x", [1, 4])
    g.const("e", [], [2.0])
    g.const("c", [1])
    g.node("y", "Pow", ["x", "e", "^c"], T=g.types.DT_FLOAT)


def reshape_beyond_64_bits(g):
    g.placeholder("x", [1, 4])
    s = g.const("s", [2], [1], dtype=g.types.DT_INT64)
    del s.attr["value"].tensor.int_val[:]
    s.attr["value"].tensor.int64_val.extend([2 ** 40, 2 ** 40])
    g.node("y", "Reshape", ["x", "s"], T=g.types.DT_FLOAT, Tshape=g.types.DT_INT64)


def empty_slice(g):
    g.placeholder("x", [1, 4])
    g.const("b", [2], [0, 2], dtype=g.types.DT_INT32)
    g.const("n", [2], [1, 0], dtype=g.types.DT_INT32)
    g.node("y", "Slice", ["x", "b", "n"], T=g.types.DT_FLOAT, Index=g.types.DT_INT32)


@pytest.mark.parametrize("build, line", [
    # declared sizes are checked before anything is decoded or evaluated
    (lambda g: huge_const(g, [2 ** 62]), "[ERROR] node 'c' (Const) declares a tensor of shape [4611686018427387904] "
     "in attribute 'value': 18446744073709551616 bytes, " + LIMIT),
    (lambda g: huge_const(g, [2 ** 31]), "[ERROR] node 'c' (Const) declares a tensor of shape [2147483648] "
     "in attribute 'value': 8589934592 bytes, " + LIMIT),
    (lambda g: huge_const(g, [65536, 65536]), "[ERROR] node 'c' (Const) declares a tensor of shape [65536, 65536] "
     "in attribute 'value': 17179869184 bytes, " + LIMIT),
    (cycle, "[ERROR] the graph has a cycle: 'a' reads 'b', 'b' reads 'a'"),
    (duplicate, "[ERROR] the graph has two nodes named 'y'"),
    (missing_attr, "[ERROR] node 'y' (Identity) lacks the attribute 'T'"),
    (dangling, "[ERROR] node 'y' (Identity) reads 'ghost', but the graph has no node 'ghost'"),
    (noop_data, "[ERROR] node 'y' (Identity) reads data from 'n', a NoOp, which has no outputs"),
    (noop_with_data_input, "[ERROR] node 'n' (NoOp) takes no data input, but reads 'x'; a NoOp waits on other "
     "nodes by control inputs alone"),
    (unknown_rank_with_dims, "[ERROR] node 'x' (Placeholder) declares a shape of unknown rank with 2 dimensions in "
     "attribute 'shape'; a shape of unknown rank has none"),
    (two_inputs, "[ERROR] node 'y' (Identity) has 2 data inputs where Identity takes 1"),
    (int_into_float, "[ERROR] node 'y' (Identity) takes tf.float32 as input 0 but 'c' gives tf.int32"),
    (second_output, "[ERROR] node 'y' (Identity) reads output 1 of 'x', which has 1 output"),
    (short_content, "[ERROR] node 'c' (Const) holds 12 bytes of content in attribute 'value' where its shape "
     "[2, 4] of tf.float32 needs 32"),
    (negative_dim, "[ERROR] node 'c' (Const) declares the dimension -5 in attribute 'value'"),
    (unknown_attr, "[ERROR] node 'y' (Identity) has the attribute 'colour', which Identity does not take"),
    (unknown_type, "[ERROR] node 'y' (Identity) names type 999 in attribute 'T', not a type of TensorFlow graphs"),
    (control_first, "[ERROR] node 'y' (Identity) lists the data input 'x' after a control input"),
    (lambda g: concat_count(g, 3), "[ERROR] node 'y' (ConcatV2) has 3 data inputs where ConcatV2 with 'N' = 3 takes 4"),
    (lambda g: concat_count(g, 1), "[ERROR] node 'y' (ConcatV2): attribute 'N' holds 1, less than the least ConcatV2 "
     "takes, 2"),
    # the element types of arguments that are lists of tensors, read and given
    (lambda g: concat_of(g, g.types.DT_STRING), "[ERROR] node 'y' (ConcatV2) takes tf.string as input 0 but 'x' gives "
     "tf.float32"),
    (lambda g: concat_of(g, g.types.DT_FLOAT, g.types.DT_FLOAT), "[ERROR] node 'y' (ConcatV2) takes tf.int32 as input 2 "
     "but 'axis' gives tf.float32"),
    (lambda g: split_read(g, 1, g.types.DT_INT32), "[ERROR] node 'y' (Identity) takes tf.int32 as input 0 but 's' gives "
     "tf.float32"),
    (lambda g: split_read(g, 2, g.types.DT_FLOAT), "[ERROR] node 'y' (Identity) reads output 2 of 's', which has 2 "
     "outputs"),
    (lambda g: pool_attr(g, "padding", b"\xff\xfeSAME"), "[ERROR] node 'y' (MaxPool): attribute 'padding' holds "
     "'\\xff\\xfeSAME', not one of 'SAME', 'VALID', 'EXPLICIT'"),
    (lambda g: pool_attr(g, "data_format", b"NHWC\nNCHW"), "[ERROR] node 'y' (MaxPool): attribute 'data_format' holds "
     "'NHWC\\x0aNCHW', not one of 'NHWC', 'NCHW', 'NCHW_VECT_C'"),
    (lambda g: relu_of_type(g, g.types.DT_STRING), "[ERROR] node 'y' (Relu): attribute 'T' holds tf.string, not one of "
     "tf.float32, tf.float64, tf.int32, tf.uint8, tf.int16, tf.int8, tf.int64, tf.bfloat16, tf.uint16, tf.float16, "
     "tf.uint32, tf.uint64, tf.qint8"),
    (const_value_type, "[ERROR] node 'c' (Const) holds a value of tf.float32 in attribute 'value' where its 'dtype' names "
     "tf.int32"),
    (add_mismatch, "[ERROR] y AddV2: shapes [1, 4] and [3] do not broadcast"),
    (pad_with_control_input, "[ERROR] y Pad input_ops error: 3 inputs (x, p, c), where a Pad reads its data and its "
     "paddings"),
    (pow_with_control_input, "[ERROR] y Pow input_ops error: 3 inputs (x, e, c), where a Pow reads its base and its "
     "exponent"),
    (reshape_beyond_64_bits, "[ERROR] y Reshape shape [1099511627776, 1099511627776]: its element count does not fit "
     "64 bits"),
    (empty_slice, "[ERROR] y Slice output shape [1, 0] holds no elements: an empty tensor cannot be computed on the NPU"),
], ids=["const 2^62", "const 2^31", "const 65536x65536", "cycle", "duplicate name", "missing attribute",
        "dangling input", "data from NoOp", "NoOp reading data", "unknown rank with dimensions", "input count", "element type", "output port", "content size",
        "negative dimension", "unknown attribute", "unknown element type", "control input first",
        "ConcatV2 N above its inputs", "ConcatV2 N below its least",
        "ConcatV2 of another element type", "ConcatV2 axis of another element type", "Split output of another type",
        "Split output beyond its count", "attribute not UTF-8", "attribute with a newline",
        "element type not allowed", "Const value of another type", "shapes that do not broadcast",
        "Pad with a control input", "Pow with a control input", "Reshape beyond 64 bits", "a slice that keeps nothing"])
def test_bad_graph_is_refused_in_one_line(npuc, graph, tmp_path, build, line):
    build(graph)
    model = graph.write(tmp_path / "bad.pb")
    inputs = ["--input", "x=1,4"] if any(n.op == "Placeholder" for n in graph.graph.node) else []
    status, lines = npuc("--model", model, *inputs, "--output", "y", "-o", "out.bin")
    assert status == 1
    assert [l for l in lines if l.startswith("[ERROR]")] == [line]
    assert os.listdir(tmp_path) == ["bad.pb"]


def many_values(g):
    g.placeholder("x", [1, 4])
    g.const("c", [4], [1.0] * 14)
    g.identity("y", "c")


def long_cycle(g):
    g.placeholder("x", [1, 4])
    g.identity("y", "chain_0")
    for i in range(200):
        g.identity("chain_%d" % i, "chain_%d" % ((i + 1) % 200))


def with_unsupported_type(build):
    """`build`'s graph beside a node of a type no driver serves, which sends the load through
    the constant fold that looks for types a fold would remove."""
    def build_both(g):
        build(g)
        g.node("s", "Sin", ["x"], T=g.types.DT_FLOAT)
    return build_both


@pytest.mark.parametrize("target", ["v120", "d180", "d100"])
@pytest.mark.parametrize("build, line", [
    (short_content, "[ERROR] node 'c' (Const) holds 12 bytes of content in attribute 'value' where its shape "
     "[2, 4] of tf.float32 needs 32"),
    (many_values, "[ERROR] node 'c' (Const) holds 14 values in attribute 'value' for a shape [4] of 4 elements"),
    (cycle, "[ERROR] the graph has a cycle: 'a' reads 'b', 'b' reads 'a'"),
    (long_cycle, "[ERROR] the graph has a cycle: 'chain_0' reads 'chain_1', 'chain_1' reads 'chain_2', 'chain_2' "
     "reads 'chain_3', 'chain_3' reads 'chain_4', 'chain_4' reads 'chain_5', 'chain_5' reads 'chain_6', 'chain_6' "
     "reads 'chain_7', 'chain_7' reads 'chain_8', ... (200 nodes)"),
], ids=["content size", "value count", "cycle", "long cycle"])
def test_values_and_links_are_checked_before_the_fold_an_unsupported_type_starts(npuc, graph, tmp_path, build,
                                                                                  line, target):
    with_unsupported_type(build)(graph)
    model = graph.write(tmp_path / "bad.pb")
    status, lines = npuc("--model", model, "--input", "x=1,4", "--output", "y", "--target", target, "-o", "out.bin")
    assert status == 1
    assert [l for l in lines if l.startswith("[ERROR]")] == [line]
    assert os.listdir(tmp_path) == ["bad.pb"]


def while_loop(g):
    """A TensorFlow 1 while loop as its frozen graph holds it: Enter, Merge, Switch, NextIteration, Exit."""
    f = g.types.DT_FLOAT
    g.placeholder("x", [1, 4])
    g.node("loop/Enter", "Enter", ["x"], T=f).attr["frame_name"].s = b"loop/while_context"
    g.node("loop/Merge", "Merge", ["loop/Enter", "loop/NextIteration"], T=f).attr["N"].i = 2
    flag = g.node("loop/flag", "Const", dtype=g.types.DT_BOOL)
    flag.attr["value"].tensor.dtype = g.types.DT_BOOL
    flag.attr["value"].tensor.bool_val.append(True)
    g.node("loop/LoopCond", "LoopCond", ["loop/flag"])
    g.node("loop/Switch", "Switch", ["loop/Merge", "loop/LoopCond"], T=f)
    g.identity("loop/body", "loop/Switch:1")
    g.node("loop/NextIteration", "NextIteration", ["loop/body"], T=f)
    g.node("loop/Exit", "Exit", ["loop/Switch"], T=f)
    g.identity("y", "loop/Exit")


KERAS_UNROLL = "a Keras recurrent layer built with unroll=True gives a graph without one"
LOOP_WAYS = {
    # a loop of plain tensors: the first generation compiles it
    False: "--target d100 compiles it, or unroll it by hand, its steps written out one after another; " + KERAS_UNROLL,
    # a loop that keeps its values in TensorList nodes, as a Keras recurrent layer's does
    True: KERAS_UNROLL + "; unroll a loop of your own by hand, its steps written out one after another (--target "
                         "d100 compiles a while loop, but not the TensorList nodes this one keeps its values in)",
}


@pytest.mark.parametrize("target", ["v120", "d180"])
@pytest.mark.parametrize("lists", [False, True])
def test_a_while_loop_is_refused_by_its_frame_where_the_target_compiles_none(npuc, graph, tmp_path, target, lists):
    while_loop(graph)
    if lists:
        graph.const("loop/element_shape", [], [-1], dtype=graph.types.DT_INT32)
        graph.const("loop/steps", [], [3], dtype=graph.types.DT_INT32)
        graph.node("loop/list", "TensorListReserve", ["loop/element_shape", "loop/steps"],
                   element_dtype=graph.types.DT_FLOAT, shape_type=graph.types.DT_INT32)
    model = graph.write(tmp_path / "loop.pb")
    status, lines = npuc("--model", model, "--input", "x=1,4", "--output", "y", "--target", target, "-o", "out.bin")
    errors = [line for line in lines if line.startswith("[ERROR]")]
    assert status == 1 and len(errors) == 1, lines
    assert errors == ["[ERROR] the graph holds a TensorFlow while loop (frame 'loop/while_context', its Merge "
                      "'loop/Merge'), which the %s target does not compile: %s" % (target, LOOP_WAYS[lists])]
    assert os.listdir(tmp_path) == ["loop.pb"]


def cycle_beside_a_loop(g):
    """A while loop, and a cycle of its body that passes no NextIteration."""
    while_loop(g)
    f = g.types.DT_FLOAT
    g.node("loop/a", "Relu", ["loop/b"], T=f)
    g.node("loop/b", "Relu", ["loop/a"], T=f)
    g.node("loop/joined", "AddV2", ["loop/body", "loop/a"], T=f)
    by_name = {n.name: n for n in g.graph.node}
    by_name["loop/NextIteration"].input[0] = "loop/joined"


def switch_before_the_back_edge(g):
    """A while loop whose Merge reads its NextIteration through a Switch: TensorFlow's import
    takes only a Merge's own read of a NextIteration as a loop's back edge."""
    while_loop(g)
    pred = g.node("loop/pred", "Const", dtype=g.types.DT_BOOL)
    pred.attr["value"].tensor.dtype = g.types.DT_BOOL
    pred.attr["value"].tensor.bool_val.append(True)
    g.node("loop/between", "Switch", ["loop/NextIteration", "loop/pred"], T=g.types.DT_FLOAT)
    by_name = {n.name: n for n in g.graph.node}
    by_name["loop/Merge"].input[1] = "loop/between:1"


def test_d100_refuses_a_cycle_whose_next_iteration_no_merge_reads(npuc, graph, tmp_path):
    switch_before_the_back_edge(graph)
    import tensorflow as tf
    with pytest.raises(ValueError, match="nodes in a cycle"):
        with tf.Graph().as_default():
            tf.graph_util.import_graph_def(graph.graph, name="")
    model = graph.write(tmp_path / "loop.pb")
    status, lines = npuc("--model", model, "--input", "x=1,4", "--output", "y", "--target", "d100", "-o", "out.bin")
    errors = [line for line in lines if line.startswith("[ERROR]")]
    assert status == 1 and len(errors) == 1 and errors[0].startswith("[ERROR] the graph has a cycle: "), lines
    assert "'loop/between' reads 'loop/NextIteration'" in errors[0]


@pytest.mark.parametrize("with_other", [False, True], ids=["TensorFlow types", "an unsupported type"])
def test_d100_lets_a_while_loop_stand_and_refuses_any_other_cycle(npuc, graph, tmp_path, with_other):
    (with_unsupported_type(cycle_beside_a_loop) if with_other else cycle_beside_a_loop)(graph)
    model = graph.write(tmp_path / "loop.pb")
    status, lines = npuc("--model", model, "--input", "x=1,4", "--output", "y", "--target", "d100", "-o", "out.bin")
    errors = [line for line in lines if line.startswith("[ERROR]")]
    assert status == 1 and errors == ["[ERROR] the graph has a cycle: 'loop/a' reads 'loop/b', 'loop/b' reads "
                                      "'loop/a'"], lines


def noop_control_cycle(g):
    """A cycle of control inputs through a NoOp, which the load drops."""
    g.placeholder("x", [1, 4])
    g.identity("a", ["x", "^n"])
    g.node("n", "NoOp", ["^a"])
    g.identity("y", "a")


def slice_add(g, begin, end, strides, shrink=0):
    """An element-wise add of a StridedSlice of x with itself."""
    g.placeholder("x", [1, 8, 8, 4])
    for name, values in (("begin", begin), ("end", end), ("strides", strides)):
        g.const(name, [4], values, dtype=g.types.DT_INT32)
    s = g.node("s", "StridedSlice", ["x", "begin", "end", "strides"], T=g.types.DT_FLOAT, Index=g.types.DT_INT32)
    for mask in ("begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask"):
        s.attr[mask].i = 0
    s.attr["shrink_axis_mask"].i = shrink
    g.node("y", "AddV2", ["s", "s"], T=g.types.DT_FLOAT)


def rank5_pool(g):
    """A MaxPool of an input the graph leaves without a shape, fed rank 5: the pooling's own
    check refuses it (the load refuses a rank the graph declares)."""
    g.placeholder("x", [])
    n = g.node("y", "MaxPool", ["x"], T=g.types.DT_FLOAT)
    n.attr["ksize"].list.i.extend([1, 2, 2, 1])
    n.attr["strides"].list.i.extend([1, 2, 2, 1])
    n.attr["padding"].s = b"VALID"


def rank3_matmul(g):
    g.placeholder("x", [2, 4, 8])
    g.const("w", [2, 8, 4])
    g.node("y", "MatMul", ["x", "w"], T=g.types.DT_FLOAT)


def tile_of(g, multiples, declared=None):
    """A Tile of x by a constant whose shape declares `declared` entries (its values then
    repeat their last, as TensorFlow fills a short constant)."""
    g.placeholder("x", [1, 8, 8, 4])
    g.const("m", [declared or len(multiples)], multiples, dtype=g.types.DT_INT32)
    g.node("y", "Tile", ["x", "m"], T=g.types.DT_FLOAT, Tmultiples=g.types.DT_INT32)


def merge_of_one_constant(g):
    """A MatMul whose weight is a Merge of one constant twice, outside any conditional."""
    g.placeholder("x", [1, 8])
    g.const("w", [8, 4], [0.25])
    g.node("m", "Merge", ["w", "w"], T=g.types.DT_FLOAT).attr["N"].i = 2
    g.node("y", "MatMul", ["x", "m"], T=g.types.DT_FLOAT)


def less_with_a_control_input(g):
    """A Less that waits on a node by a control input, which the first generation links as
    a third input."""
    g.placeholder("x", [1, 4])
    g.const("c", [1, 4])
    g.identity("side", "c")
    g.node("y", "Less", ["x", "c", "^side"], T=g.types.DT_FLOAT)


NEGATIVE_SHRINK = "[ERROR] s StridedSlice shrinks dimension 1 with the stride -1; only a positive stride is allowed " \
    "on non-range indexing"


def output_on_an_untaken_branch(g):
    """y reads the true branch of a Switch whose constant predicate is false."""
    g.placeholder("x", [1, 4])
    g.const("c", [4], [0.5] * 4)
    pred = g.node("pred", "Const", dtype=g.types.DT_BOOL)
    pred.attr["value"].tensor.dtype = g.types.DT_BOOL
    pred.attr["value"].tensor.bool_val.append(False)
    g.node("s", "Switch", ["c", "pred"], T=g.types.DT_FLOAT)
    g.node("y", "AddV2", ["x", "s:1"], T=g.types.DT_FLOAT)


def matmul_beyond_one_command(g):
    """A weight of 4096 x 8200 fp16 values: more than one command of the native library
    holds (64 MiB)."""
    g.placeholder("x", [1, 4096])
    g.const("w", [4096, 8200], [0.5])
    g.node("y", "MatMul", ["x", "w"], T=g.types.DT_FLOAT)


@pytest.mark.parametrize("build, x, target, line", [
    (noop_control_cycle, "1,4", "v120", "[ERROR] the graph has a cycle: 'a' reads 'n', 'n' reads 'a'"),
    (noop_control_cycle, "1,4", "d100", "[ERROR] the graph has a cycle: 'a' reads 'n', 'n' reads 'a'"),
    (lambda g: slice_add(g, [0, 0, 0, 0], [1, 0, 8, 4], [1, 1, 1, 1]), "1,8,8,4", "d100",
     "[ERROR] s StridedSlice output shape can't be [0]"),
    (lambda g: slice_add(g, [0, 5, 0, 0], [1, 2, 8, 4], [1, 1, 1, 1]), "1,8,8,4", "d100",
     "[ERROR] s StridedSlice output shape can't be [0]"),
    (lambda g: slice_add(g, [0, 3, 0, 0], [1, 4, 8, 4], [1, -1, 1, 1], shrink=2), "1,8,8,4", "v120", NEGATIVE_SHRINK),
    (lambda g: slice_add(g, [0, 3, 0, 0], [1, 4, 8, 4], [1, -1, 1, 1], shrink=2), "1,8,8,4", "d180", NEGATIVE_SHRINK),
    (lambda g: slice_add(g, [0, 3, 0, 0], [1, 4, 8, 4], [1, -1, 1, 1], shrink=2), "1,8,8,4", "d100",
     "[ERROR] s Only stride 1 allowed on non-range indexing"),
    (rank5_pool, "1,4,8,8,4", "d100", "[ERROR] y MaxPool input0 shape error: rank 5, where pooling takes rank 4"),
    (rank3_matmul, "2,4,8", "d100", "[ERROR] node 'y' (MatMul): input 0 'x' is of rank 3 (shape [2, 4, 8]), where "
     "MatMul takes rank 2"),
    (lambda g: tile_of(g, [1, 1, 1, 1, 1]), "1,8,8,4", "d100", "[ERROR] y shape of Tile input[1] error!: its multiples "
     "'m' of shape [5] for data of shape [1, 8, 8, 4], where Tile takes one multiple per axis of its data"),
    (lambda g: tile_of(g, [1, 1, 2, 1], declared=1 << 20), "1,8,8,4", "d100",
     "[ERROR] y shape of Tile input[1] error!: its multiples 'm' of shape [1048576] for data of shape [1, 8, 8, 4], "
     "where Tile takes one multiple per axis of its data"),
    (noop_with_data_input, "1,4", "d100", "[ERROR] node 'n' (NoOp) takes no data input, but reads 'x'; a NoOp waits "
     "on other nodes by control inputs alone"),
    (unread_array_of_unknown_rank_with_dims, "1,4", "d100", "[ERROR] node 'ta' (TensorArrayV3) declares a shape of "
     "unknown rank with 1 dimension in attribute 'element_shape'; a shape of unknown rank has none"),
    (merge_of_one_constant, "1,8", "d100",
     "[ERROR] m Merge reads w and w, which both run: a Merge joins branches of which only one runs"),
    (less_with_a_control_input, "1,4", "d100",
     "[ERROR] y Less takes 2 inputs, the graph gives it 3 (a control input links like a data input)"),
    (output_on_an_untaken_branch, "1,4", "d100", "[ERROR] y Add never runs: it lies on the branch of a Switch that "
     "its constant predicate does not take, and a model output must run"),
    (matmul_beyond_one_command, "1,4096", "d100", "[ERROR] y MatMul: the NPU area cannot hold the commands "
     "tessel_matmul writes: the command or the image passes the size the native command library places (256 MiB of "
     "NPU area, 64 MiB in one command); a layer this large does not fit one image"),
], ids=["control cycle through a NoOp", "d100 control cycle through a NoOp", "d100 empty slice",
        "d100 slice ending before its begin", "shrunk axis of a negative stride", "d180 shrunk axis of a negative stride",
        "d100 shrunk axis of a negative stride", "d100 rank-5 MaxPool", "d100 rank-3 MatMul",
        "d100 Tile of more multiples than axes", "d100 Tile of a million multiples", "d100 NoOp reading data",
        "d100 unread TensorArray of unknown rank with a dimension", "d100 Merge of one constant twice",
        "d100 Less with a control input", "d100 output on an untaken branch", "d100 MatMul beyond one command"])
def test_graphs_the_target_cannot_compute_are_refused_by_node(npuc, graph, tmp_path, build, x, target, line):
    build(graph)
    model = graph.write(tmp_path / "bad.pb")
    status, lines = npuc("--model", model, "--input", "x=" + x, "--output", "y", "--target", target, "-o", "out.bin")
    assert status == 1
    assert [l for l in lines if l.startswith("[ERROR]")] == [line]
    assert os.listdir(tmp_path) == ["bad.pb"]


def window_node(g, op, **lists):
    """A Conv2D (over a 3x3 filter of 4 channels) or a MaxPool of x [1, 8, 8, 4], SAME,
    its strides (and window) of 1 but where `lists` says otherwise."""
    g.placeholder("x", [1, 8, 8, 4])
    inputs = ["x"]
    if op == "Conv2D":
        g.const("w", [3, 3, 4, 4], [0.5])
        inputs.append("w")
    else:
        lists.setdefault("ksize", [1, 2, 2, 1])
    n = g.node("y", op, inputs, T=g.types.DT_FLOAT)
    n.attr["padding"].s = b"SAME"
    lists.setdefault("strides", [1, 1, 1, 1])
    for key, values in lists.items():
        n.attr[key].list.i.extend(values)


def sum_of_float_indices(g):
    """An AddV2 swapped for a Sum: its float constant is read as the reduction indices,
    whose type the node leaves to its default (int32)."""
    g.placeholder("x", [1, 8, 8, 4])
    g.const("Const_1", [4], [1.0] * 4)
    g.node("y", "Sum", ["x", "Const_1"], T=g.types.DT_FLOAT)


def conv_as_identity_n(g):
    """A Conv2D turned into an IdentityN of its two inputs whose "T" names one type, where
    IdentityN's signature takes a list of them: the pass-through removal must not take it."""
    g.placeholder("x", [1, 16, 16, 4])
    g.const("Conv2D/filter", [3, 3, 4, 8], [0.5])
    g.node("Conv2D", "IdentityN", ["x", "Conv2D/filter"], T=g.types.DT_FLOAT)
    g.node("y", "Relu6", ["Conv2D"], T=g.types.DT_FLOAT)


def tensorflow_refusal(graph_def):
    import tensorflow as tf
    try:
        with tf.Graph().as_default():
            tf.graph_util.import_graph_def(graph_def, name="")
    except ValueError as e:
        return str(e)
    return None


@pytest.mark.parametrize("target", ["v120", "d180", "d100"])
@pytest.mark.parametrize("build, line, tensorflow_says", [
    (lambda g: window_node(g, "Conv2D", strides=[1, 2, 2, 1, 100000]),
     "[ERROR] node 'y' (Conv2D): attribute 'strides' holds 5 values, where it must hold 4, one for each dimension of "
     "NHWC", "requires the stride attribute to contain 4 values, but got: 5"),
    (lambda g: window_node(g, "MaxPool", explicit_paddings=[0, 0, 1, 1, 1, 1, 0, 0]),
     "[ERROR] node 'y' (MaxPool): attribute 'explicit_paddings' holds 8 values with padding 'SAME', where it must be "
     "empty unless padding is 'EXPLICIT'", "explicit_paddings attribute must be empty"),
    (lambda g: window_node(g, "Conv2D", dilations=[1, 1, -1, 1]),
     "[ERROR] node 'y' (Conv2D): attribute 'dilations' holds -1 for W, where it must hold at least 1",
     "Dilation rate must be >= 1, but got -1"),
    (lambda g: window_node(g, "MaxPool", ksize=[1, 2, 2]),
     "[ERROR] node 'y' (MaxPool): attribute 'ksize' holds 3 values, fewer than the least MaxPool takes, 4",
     "Length for attr 'ksize' of 3 must be at least minimum 4"),
    (sum_of_float_indices, "[ERROR] node 'y' (Sum) takes tf.int32 as input 1 but 'Const_1' gives tf.float32",
     "Input 1 of node y was passed float from Const_1:0 incompatible with expected int32"),
    (lambda g: conv_as_identity_n(g), "[ERROR] node 'Conv2D' (IdentityN): attribute 'T' must hold a list(type)",
     "AttrValue had value with type 'type' when 'list(type)' expected"),
], ids=["strides of 5 entries", "explicit paddings with SAME", "negative dilation", "window of 3 entries",
        "reduction indices of floats", "IdentityN of one type"])
def test_graphs_tensorflow_refuses_for_their_attributes_or_types_are_refused(npuc, graph, tmp_path, build, line,
                                                                             tensorflow_says, target):
    build(graph)
    assert tensorflow_says in tensorflow_refusal(graph.graph)
    model = graph.write(tmp_path / "bad.pb")
    (tmp_path / "out.bin").write_bytes(b"earlier image")
    status, lines = npuc("--model", model, "--output", "y", "--target", target, "-o", "out.bin")
    assert status == 1
    assert [l for l in lines if l.startswith("[ERROR]")] == [line]
    assert (tmp_path / "out.bin").read_bytes() == b"earlier image"


def write_tf_graph(path, build):
    import tensorflow as tf
    graph = tf.Graph()
    with graph.as_default():
        build(tf.compat.v1)
    path.write_bytes(graph.as_graph_def().SerializeToString())
    return path


def test_folding_refuses_a_result_too_large_for_the_npu(npuc, tmp_path):
    """Two small constants broadcast to 2^32 elements: refused before TensorFlow folds them."""
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 4], name="x")
        big = tf.add(tf.constant(1.0, shape=[65536, 1]), tf.constant(1.0, shape=[1, 65536]), name="big")
        tf.identity(big, name="y")
        tf.identity(x, name="z")
    model = write_tf_graph(tmp_path / "bcast.pb", build)
    status, lines = npuc("--model", model, "--input", "x=1,4", "--output", "y", "-o", "out.bin")
    assert status == 1
    assert [l for l in lines if l.startswith("[ERROR]")] == [
        "[ERROR] node 'big' (AddV2) gives a tensor of shape [65536, 65536]: 17179869184 bytes, " + LIMIT]
    assert os.listdir(tmp_path) == ["bcast.pb"]


def test_nothing_runs_before_the_type_check(npuc, tmp_path):
    """A constant that waits on a file write: the compile is refused naming the type and
    the file is never written."""
    target = tmp_path / "written.txt"

    def build(tf):
        write = tf.io.write_file(str(target), "from the model", name="write")
        with tf.control_dependencies([write]):
            c = tf.constant(1.0, shape=[1, 4], name="c")
        tf.identity(c, name="y")
    model = write_tf_graph(tmp_path / "writes.pb", build)
    status, lines = npuc("--model", model, "--output", "y", "-o", "out.bin")
    assert status == 1
    assert [l for l in lines if l.startswith("[ERROR]")] == [
        "[ERROR] WriteFile is not supported!", "[ERROR] WriteFile (1 node): write",
        "[ERROR] Some op types are not supported!"]
    assert not target.exists()
    assert os.listdir(tmp_path) == ["writes.pb"]


def test_a_long_chain_listed_outputs_first_compiles(npuc, graph, tmp_path):
    graph.placeholder("x", [1, 4])
    names = ["n%d" % i for i in range(1000)]
    for i in reversed(range(1000)):
        graph.identity(names[i], names[i - 1] if i else "x")
    model = graph.write(tmp_path / "chain.pb")
    status, lines = npuc("--model", model, "--input", "x=1,4", "--output", "n999", "-o", "out.bin")
    assert status == 0, lines[-3:]
    assert (tmp_path / "out.bin").stat().st_size > 0


TF2_MODEL = r"""
import sys
import tensorflow as tf
from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2

scale = tf.Variable(tf.ones([1, 4]), name="scale")

@tf.function(input_signature=[tf.TensorSpec([1, 4], tf.float32, name="x")])
def model(x):
    scale.read_value()  # a variable read, which TensorFlow 2 hangs on a NoOp
    return tf.identity(x)

frozen = convert_variables_to_constants_v2(model.get_concrete_function())
graph_def = frozen.graph.as_graph_def()
open(sys.argv[1], "wb").write(graph_def.SerializeToString())
print(frozen.outputs[0].name.split(":")[0])
"""


def test_tensorflow_2_frozen_function_compiles(npuc, tmp_path):
    import subprocess
    import sys
    from tensorflow.core.framework import graph_pb2
    script = tmp_path / "freeze.py"
    script.write_text(TF2_MODEL)
    model = tmp_path / "tf2.pb"
    made = subprocess.run([sys.executable, str(script), str(model)], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3"))
    assert made.returncode == 0, made.stderr[-2000:]
    output = made.stdout.split()[-1]
    nodes = graph_pb2.GraphDef.FromString(model.read_bytes()).node
    out_node = next(n for n in nodes if n.name == output)
    assert any(n.op == "NoOp" and "^" + n.name in out_node.input for n in nodes)
    status, lines = npuc("--model", model, "--input", "x=1,4", "--output", output, "-o", "tf2.bin")
    assert status == 0, lines[-3:]
    assert (tmp_path / "tf2.bin").stat().st_size > 0


def mismatched_matmul(tf):
    x = tf.placeholder(tf.float32, [1, 16], name="x")
    tf.identity(tf.matmul(x, tf.ones([16, 4]), name="mm"), name="y")


def declare_x(graph_def, dims):
    x = next(n for n in graph_def.node if n.name == "x")
    x.attr["shape"].shape.Clear()
    for d in dims:
        x.attr["shape"].shape.dim.add().size = d


def selu(tf):
    tf.nn.selu(tf.placeholder(tf.float32, [1, 16], name="x"), name="y")


@pytest.mark.parametrize("target", ["v120", "d180"])
@pytest.mark.parametrize("build, x, output, line", [
    # the shapes of the multiply, which the rewrite of it reads, refused by the compiler's
    # own rule (no TensorFlow asked)
    (mismatched_matmul, [1, 8], "y", "[ERROR] node 'mm' (MatMul): its input 'x' of shape [1, 8] and its weight 'ones' "
     "of shape [16, 4] do not multiply: 8 columns against 16 rows"),
    # a configured name is quoted with its control characters escaped: the line stays one line
    (selu, [1, 16], "y\nz", '[ERROR] --output names no node of the graph: "y\\x0az"; the graph\'s outputs (the '
     'nodes nothing reads) are "y"'),
    (selu, [1, 16], 'y"', '[ERROR] --output names no node of the graph: "y\\x22"; the graph\'s outputs (the nodes '
     'nothing reads) are "y"'),
], ids=["shapes TensorFlow refuses", "newline in a name", "quote in a name"])
def test_refusals_from_elsewhere_are_one_line_in_our_words(npuc, tmp_path, build, x, output, line, target):
    import tensorflow as tf
    graph = tf.Graph()
    with graph.as_default():
        build(tf.compat.v1)
    graph_def = graph.as_graph_def()
    declare_x(graph_def, x)
    (tmp_path / "m.pb").write_bytes(graph_def.SerializeToString())
    status, lines = npuc("--model", "m.pb", "--output", output, "--target", target, "-o", "out.bin")
    assert status == 1
    assert lines[-1] == line and [l for l in lines if l.startswith("[ERROR]")] == [line]
    assert os.listdir(tmp_path) == ["m.pb"]


@pytest.mark.parametrize("target", ["v120", "d180", "d100"])
@pytest.mark.parametrize("flags, line", [
    (["--input", "x\ny=1,16"], '[ERROR] --input names no node of the graph: "x\\x0ay"; the graph\'s inputs '
     '(Placeholders) are "x"'),
    (["--input", "x\x1b[2J=1,16", "--input", "x\x1b[2J=1,16"], "[ERROR] --input 'x\\x1b[2J' is given twice"),
], ids=["newline", "given twice"])
def test_an_input_name_with_control_characters_stays_on_one_line(npuc, tmp_path, flags, line, target):
    model = write_tf_graph(tmp_path / "selu.pb", selu)
    status, lines = npuc("--model", model, *flags, "--output", "y", "--target", target, "-o", "out.bin")
    assert status == 1
    assert [l for l in lines if l.startswith("[ERROR]")] == [line] and lines[-1] == line
    assert os.listdir(tmp_path) == ["selu.pb"]


def as_written_now(g):
    """The graph marked as written by this TensorFlow: its import applies the shape rules
    fully only to graphs of recent producers, as every exporter marks them."""
    import tensorflow as tf
    g.graph.versions.producer = tf.version.GRAPH_DEF_VERSION


def int_const(g, name, dims, values):
    return g.const(name, dims, values, dtype=g.types.DT_INT32)


def reduce_of(g, axes_dims, axes):
    g.placeholder("x", [1, 8, 8, 4])
    int_const(g, "y/reduction_indices", axes_dims, axes)
    g.node("y", "Mean", ["x", "y/reduction_indices"], T=g.types.DT_FLOAT, Tidx=g.types.DT_INT32)


def reshape_to(g, shape_dims, shape):
    g.placeholder("x", [1, 4, 8, 2])
    int_const(g, "y/shape", shape_dims, shape)
    g.node("y", "Reshape", ["x", "y/shape"], T=g.types.DT_FLOAT, Tshape=g.types.DT_INT32)


def strided_slice_of(g, x_dims, strides_dims):
    """x[..., 1] with its strides of the shape `strides_dims`."""
    g.placeholder("x", x_dims).attr["shape"].shape.SetInParent()  # a scalar's shape too
    int_const(g, "s/begin", [2], [0, 1])
    int_const(g, "s/end", [2], [0, 2])
    int_const(g, "s/strides", strides_dims, [1, 1])
    n = g.node("s", "StridedSlice", ["x", "s/begin", "s/end", "s/strides"], T=g.types.DT_FLOAT,
               Index=g.types.DT_INT32)
    n.attr["ellipsis_mask"].i = 1
    n.attr["shrink_axis_mask"].i = 2
    g.identity("y", "s")


def transpose_by(g, perm_dims):
    g.placeholder("x", [1, 4, 8, 2])
    int_const(g, "transpose/perm", perm_dims, [0, 2, 1, 3])
    g.node("transpose", "Transpose", ["x", "transpose/perm"], T=g.types.DT_FLOAT, Tperm=g.types.DT_INT32)
    int_const(g, "y/shape", [2], [1, 64])
    g.node("y", "Reshape", ["transpose", "y/shape"], T=g.types.DT_FLOAT, Tshape=g.types.DT_INT32)


def select_of(g, x_dims, z_dims, cond_dims=(1,)):
    g.placeholder("x", x_dims)
    g.placeholder("z", z_dims)
    c = g.node("Const", "Const", dtype=g.types.DT_BOOL)
    c.attr["value"].tensor.dtype = g.types.DT_BOOL
    for d in cond_dims:
        c.attr["value"].tensor.tensor_shape.dim.add().size = d
    c.attr["value"].tensor.bool_val.append(True)
    g.node("y", "Select", ["Const", "x", "z"], T=g.types.DT_FLOAT)


ALL_TARGETS = ("v120", "d180", "d100")


def on_targets(cases, ids, targets_of=lambda case: ALL_TARGETS):
    """pytest params of each case on each of its targets."""
    return [pytest.param(*case, target, id="%s-%s" % (name, target))
            for case, name in zip(cases, ids) for target in targets_of(case)]


# Graphs whose operations' inputs TensorFlow's shape rules refuse where the graph declares
# them: each target refuses each at load (a Select, which d100 alone compiles, on d100).
SHAPE_RULE_CASES = [
    (lambda g: reduce_of(g, [2, 1], [1, 2]),
     "[ERROR] node 'y' (Mean): input 1 'y/reduction_indices' is of rank 2 (shape [2, 1]), where Mean takes rank at "
     "most 1", "Shape must be at most rank 1 but is rank 2"),
    (lambda g: reshape_to(g, [2, 1], [1, 64]),
     "[ERROR] node 'y' (Reshape): input 1 'y/shape' is of rank 2 (shape [2, 1]), where Reshape takes rank 1",
     "Shape must be rank 1 but is rank 2"),
    (lambda g: strided_slice_of(g, [1, 8, 8, 4], [2, 1]),
     "[ERROR] node 's' (StridedSlice): input 3 's/strides' is of rank 2 (shape [2, 1]), where StridedSlice takes "
     "rank 1", "Shape must be rank 1 but is rank 2"),
    (lambda g: transpose_by(g, [4, 1]),
     "[ERROR] node 'transpose' (Transpose): input 1 'transpose/perm' is of rank 2 (shape [4, 1]), where Transpose "
     "takes rank 1", "Shape must be rank 1 but is rank 2"),
    (lambda g: strided_slice_of(g, [], [2]),
     "[ERROR] node 's' (StridedSlice): input 0 'x' is of rank 0 (shape []), where a slice takes data of rank at "
     "least 1", "Attempting to slice scalar input"),
    (lambda g: select_of(g, [1, 8], [8, 8]),
     "[ERROR] node 'y' (Select): inputs 1 'x' of shape [1, 8] and 2 'z' of shape [8, 8] differ, where Select takes "
     "two operands of one shape", "Dimension 0 in both shapes must be equal, but are 1 and 8"),
    (lambda g: reshape_to(g, [2], [1, -2]),
     "[ERROR] node 'y' (Reshape): input 1 'y/shape' holds the size -2 in the shape [1, -2], where a size is at least "
     "0, or -1 for one to infer", "Invalid value in tensor used for shape: -2"),
    (lambda g: reshape_to(g, [3], [-1, 8, -1]),
     "[ERROR] node 'y' (Reshape): input 1 'y/shape' holds the shape [-1, 8, -1], where a Reshape infers one size "
     "at most (one -1)", None),
]
SHAPE_RULE_IDS = ["Mean axes of rank 2", "Reshape shape of rank 2", "StridedSlice strides of rank 2",
                  "Transpose perm of rank 2", "slice of a scalar", "Select of two shapes", "Reshape size -2",
                  "Reshape of two -1"]


@pytest.mark.parametrize("build, line, tensorflow_says, target", on_targets(
    SHAPE_RULE_CASES, SHAPE_RULE_IDS, lambda case: ("d100",) if "(Select)" in case[1] else ALL_TARGETS))
def test_inputs_tensorflow_shape_rules_refuse_are_refused_naming_node_input_and_rule(npuc, graph, tmp_path, build,
                                                                                    line, tensorflow_says, target):
    build(graph)
    as_written_now(graph)
    if tensorflow_says:
        assert tensorflow_says in tensorflow_refusal(graph.graph)
    else:  # TensorFlow's import takes it; its run refuses it
        assert "Only one input size may be -1" in tensorflow_run_refusal(graph.graph, {"x": np.zeros([1, 4, 8, 2])})
    model = graph.write(tmp_path / "bad.pb")
    status, lines = npuc("--model", model, "--output", "y", "--target", target, "-o", "out.bin")
    assert status == 1
    assert [l for l in lines if l.startswith("[ERROR]")] == [line]
    assert os.listdir(tmp_path) == ["bad.pb"]


def tensorflow_run_refusal(graph_def, feeds):
    """TensorFlow's words when it runs the graph's "y" on `feeds`, or None."""
    import tensorflow as tf
    with tf.Graph().as_default() as g:
        tf.graph_util.import_graph_def(graph_def, name="")
        with tf.compat.v1.Session(graph=g) as session:
            try:
                session.run("y:0", {name + ":0": value for name, value in feeds.items()})
            except tf.errors.InvalidArgumentError as e:
                return e.message
    return None


@pytest.mark.parametrize("build, target, inputs", [
    (lambda g: reduce_of(g, [2], [1, 2]), "v120", ()),
    (lambda g: reshape_to(g, [2], [1, -1]), "d100", ()),
    (lambda g: strided_slice_of(g, [1, 8, 8, 4], [2]), "d180", ()),
    (lambda g: select_of(g, [-1, 8], [1, 8]), "d100", ("--input", "x=1,8")),
], ids=["Mean axes of rank 1", "Reshape of one -1", "StridedSlice strides of rank 1", "Select of an unknown dimension"])
def test_inputs_within_the_shape_rules_compile(npuc, graph, tmp_path, build, target, inputs):
    build(graph)
    graph.node("out", "Relu", ["y"], T=graph.types.DT_FLOAT)  # a command for the NPU on every target
    as_written_now(graph)
    assert tensorflow_refusal(graph.graph) is None
    model = graph.write(tmp_path / "good.pb")
    status, lines = npuc("--model", model, *inputs, "--output", "out", "--target", target, "-o", "out.bin")
    assert [l for l in lines if l.startswith("[ERROR]")] == []
    assert status == 0 and (tmp_path / "out.bin").stat().st_size > 0


def loop_merge_rewired(g, inputs):
    """The while loop with a second loop Merge whose inputs are `inputs`."""
    while_loop(g)
    f = g.types.DT_FLOAT
    g.node("loop/Enter_1", "Enter", ["x"], T=f).attr["frame_name"].s = b"loop/while_context"
    g.node("loop/NextIteration_1", "NextIteration", ["loop/body"], T=f)
    g.node("loop/Merge_1", "Merge", inputs, T=f).attr["N"].i = sum(not i.startswith("^") for i in inputs)
    g.node("loop/Switch_1", "Switch", ["loop/Merge_1", "loop/LoopCond"], T=f)
    g.node("loop/Exit_1", "Exit", ["loop/Switch_1"], T=f)
    g.node("z", "AddV2", ["loop/Exit_1", "y"], T=f)


# Imports each graph file named in argv in a process of its own forked from this one, where
# TensorFlow is loaded: "accepts", "cycle" (TensorFlow's "nodes in a cycle") or "ends" (its
# import ends the process, a failed check of its own), one line each.
TENSORFLOW_IMPORTS = r"""
import os, sys
os.environ["TF_CPP_MIN_LOG_LEVEL"] = "3"
import tensorflow as tf
from tensorflow.core.framework import graph_pb2
for path in sys.argv[1:]:
    pid = os.fork()
    if pid == 0:
        os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
        try:
            with tf.Graph().as_default():
                tf.graph_util.import_graph_def(graph_pb2.GraphDef.FromString(open(path, "rb").read()), name="")
        except ValueError as e:
            os._exit(3 if "nodes in a cycle" in str(e) else 4)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    print({0: "accepts", 3 << 8: "cycle", 4 << 8: "other"}.get(status, "ends"))
"""

# A second loop Merge of these inputs beside the loop's own: x -> Enter_1 -> Merge_1, and
# NextIteration_1 the loop's way back to it. Where TensorFlow's import orders the graph, the
# Merge is taken (what the compile makes of the loop past it is the first generation's to
# say: a frame of two Merges whose second Exit it leaves unshaped); where it finds a cycle
# or ends, the Merge is refused by name.
LOOP_MERGES = [
    (["loop/Enter_1", "loop/NextIteration_1"], None),
    (["loop/NextIteration_1", "loop/Enter_1", "^x"], None),
    (["loop/Enter_1", "loop/NextIteration_1", "loop/NextIteration"], None),
    (["loop/NextIteration", "loop/NextIteration_1"],
     "'loop/NextIteration' (NextIteration) and 'loop/NextIteration_1' (NextIteration)"),
    (["loop/NextIteration_1"], "'loop/NextIteration_1' (NextIteration)"),
    (["loop/NextIteration_1", "^x"], "'loop/NextIteration_1' (NextIteration) and '^x' (Placeholder)"),
    (["loop/Enter_1", "loop/NextIteration_1", "loop/Enter_1"],
     "'loop/Enter_1' (Enter) 2 times and 'loop/NextIteration_1' (NextIteration)"),
    (["loop/Enter_1"] * 101 + ["loop/NextIteration_1"],
     "'loop/Enter_1' (Enter) 101 times and 'loop/NextIteration_1' (NextIteration)"),
    (["loop/Enter_1", "x", "loop/NextIteration_1"],
     "'loop/Enter_1' (Enter), 'x' (Placeholder) and 'loop/NextIteration_1' (NextIteration)"),
]
LOOP_RULE = ", where a while loop's Merge reads its control inputs and one input more beside its NextIterations (its Enter)"


@pytest.fixture(scope="module")
def tensorflow_on_loop_merges(tmp_path_factory, graph_maker):
    """What TensorFlow's import does with each graph of LOOP_MERGES, in their order."""
    import subprocess
    import sys
    paths = []
    for k, (inputs, _) in enumerate(LOOP_MERGES):
        g = graph_maker()
        loop_merge_rewired(g, inputs)
        as_written_now(g)
        paths.append(str(g.write(tmp_path_factory.mktemp("merge") / ("%d.pb" % k))))
    done = subprocess.run([sys.executable, "-c", TENSORFLOW_IMPORTS] + paths, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.split()


@pytest.mark.parametrize("case", range(len(LOOP_MERGES)), ids=[" ".join(i)[:80] for i, _ in LOOP_MERGES])
def test_d100_holds_a_loop_merge_to_tensorflows_import(npuc, graph, tmp_path, tensorflow_on_loop_merges, case):
    inputs, read = LOOP_MERGES[case]
    assert (tensorflow_on_loop_merges[case] == "accepts") == (read is None), tensorflow_on_loop_merges[case]
    loop_merge_rewired(graph, inputs)
    model = graph.write(tmp_path / "loop.pb")
    status, lines = npuc("--model", model, "--input", "x=1,4", "--output", "z", "--target", "d100", "-o", "out.bin")
    errors = [l for l in lines if l.startswith(("[ERROR]", "[BUG]"))]
    if read is None:
        assert len(errors) <= 1 and not any(LOOP_RULE in l or "[BUG]" in l or "cycle" in l for l in errors), errors
    else:
        assert status == 1 and errors == ["[ERROR] node 'loop/Merge_1' (Merge) reads " + read + LOOP_RULE]


def compile_on_d100(npuc, tmp_path, graph_def, inputs, outputs):
    """npuc's status and lines for `graph_def` compiled for d100 with its inputs and first output."""
    model = tmp_path / "loop.pb"
    model.write_bytes(graph_def.SerializeToString())
    args = [a for name, dims in inputs.items() for a in ("--input", "%s=%s" % (name, ",".join(map(str, dims))))]
    return npuc("--model", model, *args, "--output", outputs[0], "--target", "d100", "-o", "out.bin")


def test_d100_refuses_a_tensor_array_size_of_rank_1(npuc, fuzz_models, tmp_path):
    """The TensorArray loop seed with its size Const of shape [1]: read flat it would compile."""
    _, graph_def, inputs, outputs = fuzz_models.loop_seeds()[0]
    ta = next(n for n in graph_def.node if n.op == "TensorArrayV3")
    size = next(n for n in graph_def.node if n.name == ta.input[0])
    size.attr["value"].tensor.tensor_shape.dim.add().size = 1
    assert "Shape must be rank 0 but is rank 1" in tensorflow_refusal(graph_def)
    status, lines = compile_on_d100(npuc, tmp_path, graph_def, inputs, outputs)
    assert status == 1
    assert [l for l in lines if l.startswith("[ERROR]")] == [
        "[ERROR] node %r (TensorArrayV3): input 0 %r is of rank 1 (shape [1]), where TensorArrayV3 takes rank 0"
        % (ta.name, size.name)]


def test_d100_refuses_a_tensor_array_read_at_an_index_that_is_a_shape(npuc, fuzz_models, tmp_path):
    """The TensorArray loop seed with the loop counter's Identity made a Shape: the read's
    index is then a vector, whatever the counter holds, which TensorFlow refuses."""
    _, graph_def, inputs, outputs = next(s for s in fuzz_models.loop_seeds()
                                         if any(n.op == "TensorArrayReadV3" for n in s[1].node))
    read = next(n for n in graph_def.node if n.op == "TensorArrayReadV3")
    index = next(n for n in graph_def.node if n.name == read.input[1])
    index.op = "Shape"
    assert "Shape must be rank 0 but is rank 1" in tensorflow_refusal(graph_def)
    status, lines = compile_on_d100(npuc, tmp_path, graph_def, inputs, outputs)
    assert status == 1
    assert [l for l in lines if l.startswith("[ERROR]")] == [
        "[ERROR] node %r (TensorArrayReadV3): input 1 %r is of rank 1 (shape [-1]), where TensorArrayReadV3 takes "
        "rank 0" % (read.name, index.name)]
