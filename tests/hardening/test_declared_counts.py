"""Counts and values a graph declares that TensorFlow's own import refuses, or that would ask
for more than an address space holds (a Tile's multiples, a Split's parts, a TensorArray's
size, 64-bit attribute values, several ellipses, shapes that do not broadcast, a bias or a
predicate of another rank), and damaged TorchScript archives: each ends in one "[ERROR] "
line naming the node or member, the earlier output kept and no file left."""
import os
import re
import struct
import zipfile

import pytest


def tile(multiples):
    def build(g):
        g.placeholder("x", [1, 8, 8, 4])
        g.const("m", [4], multiples, dtype=g.types.DT_INT32)
        g.node("y", "Tile", ["x", "m"], T=g.types.DT_FLOAT, Tmultiples=g.types.DT_INT32)
    return build


def split(parts, axis_dims=()):
    def build(g):
        g.placeholder("x", [1, 8, 8, 8])
        g.const("a", list(axis_dims), [3], dtype=g.types.DT_INT32)
        g.node("s", "Split", ["a", "x"], T=g.types.DT_FLOAT).attr["num_split"].i = parts
        g.identity("y", "s:1")
    return build


def pool_stride(stride):
    def build(g):
        g.placeholder("x", [1, 8, 8, 4])
        n = g.node("y", "MaxPool", ["x"], T=g.types.DT_FLOAT)
        n.attr["ksize"].list.i.extend([1, 2, 2, 1])
        n.attr["strides"].list.i.extend([1, stride, 2, 1])
        n.attr["padding"].s = b"VALID"
    return build


def strided_slice(begin, end, ellipsis_mask=0, add_input=False):
    def build(g):
        g.placeholder("x", [1, 8, 8, 4])
        for name, values in (("b", begin), ("e", end), ("st", [1] * len(begin))):
            g.const(name, [len(values)], values, dtype=g.types.DT_INT32)
        n = g.node("ss" if add_input else "y", "StridedSlice", ["x", "b", "e", "st"], T=g.types.DT_FLOAT,
                   Index=g.types.DT_INT32)
        for mask in ("begin_mask", "end_mask", "new_axis_mask", "shrink_axis_mask"):
            n.attr[mask].i = 0
        n.attr["ellipsis_mask"].i = ellipsis_mask
        if add_input:
            g.node("y", "AddV2", ["ss", "x"], T=g.types.DT_FLOAT)
    return build


def bias_of_rank_4(g):
    g.placeholder("x", [1, 4, 4, 8])
    g.const("bias", [1, 1, 1, 8], [0.5] * 8)
    g.node("y", "BiasAdd", ["x", "bias"], T=g.types.DT_FLOAT)


def computed_bias_of_rank_4(g):
    """The bias a Reshape gives: the load's rules see no declared rank, the operators do."""
    g.placeholder("x", [1, 4, 4, 8])
    g.const("b", [8], [0.5] * 8)
    g.const("shape", [4], [1, 1, 1, 8], dtype=g.types.DT_INT32)
    g.node("bias", "Reshape", ["b", "shape"], T=g.types.DT_FLOAT, Tshape=g.types.DT_INT32)
    g.node("y", "BiasAdd", ["x", "bias"], T=g.types.DT_FLOAT)


SPACE = "needs more than the 268435456 bytes an NPU address space holds"


@pytest.mark.parametrize("build, targets, line", [
    (tile([1, 1, 2 ** 31 - 1, 1]), ["d100"], "[ERROR] y Tile output shape [1, 8, 17179869176, 4] " + SPACE),
    (tile([1, 1, 2000000, 1]), ["d100"], "[ERROR] y Tile output shape [1, 8, 16000000, 4] " + SPACE),
    (tile([1, 1, 0, 1]), ["d100"], "[ERROR] y Tile multiples [1, 1, 0, 1] must each be at least 1"),
    (split(2 ** 31), ["v120", "d180", "d100"], "[ERROR] node 's' (Split): attribute 'num_split' holds 2147483648, "
     "outside the 32-bit integers TensorFlow reads it as"),
    (split(2 ** 31 - 1), ["v120", "d180", "d100"], "[ERROR] s Split num_split 2147483647 does not divide dimension 8 "
     "of axis 3"),
    (split(16), ["v120", "d180", "d100"], "[ERROR] s Split num_split 16 does not divide dimension 8 of axis 3"),
    (split(2, [1]), ["v120", "d180", "d100"], "[ERROR] s Split axis must be a scalar, not of shape [1]"),
    (pool_stride(2 ** 63 - 1), ["v120", "d180", "d100"], "[ERROR] node 'y' (MaxPool): attribute 'strides' holds "
     "9223372036854775807, outside the 32-bit integers TensorFlow reads it as"),
    (strided_slice([0, 0, 0, 0], [1, 2, 2, 2], ellipsis_mask=5), ["v120", "d180", "d100"],
     "[ERROR] node 'y' (StridedSlice): ellipsis_mask 5 marks several ellipses; a slice takes one at most"),
    (strided_slice([0, 8, 0, 4], [1, 8, 1, 4], add_input=True), ["v120", "d180"],
     "[ERROR] y AddV2: shapes [1, 0, 1, 0] and [1, 8, 8, 4] do not broadcast"),
    (computed_bias_of_rank_4, ["v120", "d180"], "[ERROR] y BiasAdd: bias bias of shape [1, 1, 1, 8] must have one "
     "dimension"),
    (computed_bias_of_rank_4, ["d100"], "[ERROR] y BiasAdd dim must be 1"),
    (bias_of_rank_4, ["v120", "d180", "d100"], "[ERROR] node 'y' (BiasAdd): input 1 'bias' is of rank 4 (shape "
     "[1, 1, 1, 8]), where BiasAdd takes rank 1"),
], ids=["tile 2^31-1", "tile 2000000", "tile 0", "split 2^31", "split 2^31-1", "split 16 of 8", "split axis of rank 1",
        "stride 2^63-1", "two ellipses", "add behind an empty slice", "computed bias of rank 4",
        "computed bias of rank 4 on d100", "declared bias of rank 4"])
def test_a_declared_count_or_value_tensorflow_refuses_is_refused_by_node(npuc, graph, tmp_path, build, targets,
                                                                       line):
    build(graph)
    model = graph.write(tmp_path / "bad.pb")
    for target in targets:
        (tmp_path / "out.bin").write_bytes(b"earlier image")
        status, lines = npuc("--model", model, "--output", "y", "--target", target, "-o", "out.bin")
        assert (target, status, [l for l in lines if l.startswith(("[ERROR]", "[BUG]"))]) == (target, 1, [line])
        assert sorted(os.listdir(tmp_path)) == ["bad.pb", "out.bin"]
        assert (tmp_path / "out.bin").read_bytes() == b"earlier image"


def atrous_graph(tf, crops=None, paddings=None):
    """tf.nn.atrous_conv2d (SpaceToBatchND, Conv2D, BatchToSpaceND at rate 2, SAME) on
    [1, 8, 8, 4], its crops or paddings constant given other values."""
    import numpy as np
    graph = tf.Graph()
    with graph.as_default():
        x = tf.placeholder(tf.float32, [1, 8, 8, 4], name="x")
        w = tf.constant(np.linspace(-1, 1, 288, dtype=np.float32).reshape(3, 3, 4, 8), name="w")
        tf.identity(tf.nn.atrous_conv2d(x, w, 2, "SAME"), name="y")
    g = graph.as_graph_def()
    for name, values in (("convolution/BatchToSpaceND/crops", crops), ("convolution/SpaceToBatchND/paddings", paddings)):
        if values is not None:
            const = next(n for n in g.node if n.name == name)
            const.attr["value"].tensor.CopyFrom(tf.make_tensor_proto(np.int32(values)))
    return g


def tensorflow_import_error(tf, graph_def):
    try:
        with tf.Graph().as_default():
            tf.import_graph_def(graph_def, name="")
    except ValueError as e:
        return str(e)
    return None


@pytest.mark.parametrize("crops, paddings, tensorflow_says, line", [
    ([[0, 1769472], [0, 0]], None, "Negative dimension size caused by subtracting 1769472 from 8",
     "[ERROR] convolution/BatchToSpaceND BatchToSpaceND crops [[0, 1769472], [0, 0]] take 1769472 from dimension 1 "
     "of 8 (4 of its data [4, 4, 4, 8] times the block 2), leaving a negative size"),
    ([[0, 0], [5, 4]], None, "Negative dimension size caused by subtracting 4 from 3",
     "[ERROR] convolution/BatchToSpaceND BatchToSpaceND crops [[0, 0], [5, 4]] take 9 from dimension 2 of 8 (4 of "
     "its data [4, 4, 4, 8] times the block 2), leaving a negative size"),
    ([[0, 0], [-1, 0]], None, "crops cannot be negative",
     "[ERROR] convolution/BatchToSpaceND BatchToSpaceND crops [[0, 0], [-1, 0]] must not be negative"),
    (None, [[2, 3], [2, 2]], "divisible",
     "[ERROR] convolution/SpaceToBatchND SpaceToBatchND dimension 1 of [1, 8, 8, 4], padded by its paddings "
     "[[2, 3], [2, 2]] to 13, is no whole number of blocks of 2"),
], ids=["crops past the height", "crops past the width", "negative crops", "paddings of no whole block"])
def test_d100_space_batch_amounts_tensorflows_import_refuses_are_refused_by_node(npuc, tf, tmp_path, crops, paddings,
                                                                                 tensorflow_says, line):
    """The first generation compiles an atrous convolution as one dilated convolution; crops
    or paddings that TensorFlow's shape rules refuse (the compile read its padding from
    the shapes they give) are refused naming the node, and the earlier image stays."""
    graph_def = atrous_graph(tf, crops, paddings)
    error = tensorflow_import_error(tf, graph_def)
    assert error is not None and tensorflow_says in error, error
    (tmp_path / "bad.pb").write_bytes(graph_def.SerializeToString())
    (tmp_path / "out.bin").write_bytes(b"earlier image")
    status, lines = npuc("--model", "bad.pb", "--input", "x=1,8,8,4", "--output", "y", "--target", "d100",
                         "-o", "out.bin")
    assert (status, [l for l in lines if l.startswith(("[ERROR]", "[BUG]"))]) == (1, [line])
    assert sorted(os.listdir(tmp_path)) == ["bad.pb", "out.bin"]
    assert (tmp_path / "out.bin").read_bytes() == b"earlier image"


def test_the_atrous_convolution_compiles_on_d100_as_it_stands(npuc, tf, tmp_path):
    (tmp_path / "g.pb").write_bytes(atrous_graph(tf).SerializeToString())
    status, lines = npuc("--model", "g.pb", "--input", "x=1,8,8,4", "--output", "y", "--target", "d100", "-o", "o.bin")
    assert status == 0, lines[-3:]


@pytest.mark.parametrize("dims, refused", [
    ([2 ** 31, 2 ** 31, 8, 0, 0], True),       # the product passes 2^63 - 1 before its 0
    ([0, 2 ** 31, 2 ** 31, 8], False),         # a 0 first: the product stays 0
    ([2 ** 31, 2 ** 31, 0, 8], False),         # 2^62, then 0
    ([2 ** 62, 2, 0], True),
], ids=["overflow before 0", "0 first", "0 before the overflow", "2^63 then 0"])
def test_a_shape_whose_dimensions_overflow_before_a_0_is_refused_as_tensorflows_import_refuses_it(
        npuc, graph, tf, tmp_path, dims, refused):
    """A constant of no elements whose declared dimensions, multiplied in order, pass
    2^63 - 1 before a 0 (a while loop's counter so declared, found by fuzzing): TensorFlow's
    import refuses it ("is too large"), and so does every target, naming the node; one
    whose 0 comes first TensorFlow takes, and the load does not refuse it so."""
    graph.placeholder("x", [1, 4])
    graph.const("c", dims, [], dtype=graph.types.DT_INT32)
    graph.node("y", "Identity", ["x", "^c"], T=graph.types.DT_FLOAT)
    error = tensorflow_import_error(tf, graph.graph)
    assert (error is not None) == refused and (not refused or "is too large" in error), error
    model = graph.write(tmp_path / "g.pb")
    for target in ("v120", "d180", "d100"):
        status, lines = npuc("--model", model, "--output", "y", "--target", target, "-o", "out.bin")
        errors = [l for l in lines if l.startswith(("[ERROR]", "[BUG]"))]
        if refused:
            assert (status, errors) == (1, ["[ERROR] node 'c' (Const) declares a tensor of shape %s in attribute "
                                            "'value' whose dimensions, multiplied in order, pass 2**63 - 1 elements, "
                                            "which TensorFlow refuses" % str(dims)]), (target, errors)
        else:
            assert status == 0 or (len(errors) == 1 and "2**63 - 1" not in errors[0]), (target, lines[-3:])


def test_d100_a_reduction_with_a_control_input_is_refused_naming_it_and_the_count(npuc, graph, tmp_path):
    """The first generation counts a control input as an input (fuzzing gave a Sum one): the
    reduction's count refusal names the node, its inputs and that cause, in no bare words."""
    graph.placeholder("x", [1, 4, 4, 8])
    graph.const("axes", [1], [1], dtype=graph.types.DT_INT32)
    graph.const("c", [], [1.0])
    graph.node("sum", "Sum", ["x", "axes", "^c"], T=graph.types.DT_FLOAT, Tidx=graph.types.DT_INT32)
    graph.node("y", "AddV2", ["sum", "c"], T=graph.types.DT_FLOAT)
    model = graph.write(tmp_path / "g.pb")
    status, lines = npuc("--model", model, "--output", "y", "--target", "d100", "-o", "out.bin")
    assert (status, [l for l in lines if l.startswith(("[ERROR]", "[BUG]"))]) == (1, [
        "[ERROR] sum Reduce input_ops error: 3 inputs (x, axes, c), where Reduce reads 2 inputs; a control input of "
        "the node counts as an input"])


LOOP = """
import sys
import tensorflow as tf
tf.compat.v1.disable_control_flow_v2()
g = tf.Graph()
with g.as_default():
    x = tf.compat.v1.placeholder(tf.float32, [1, 4], name="x")
    xs = tf.compat.v1.placeholder(tf.float32, [3, 1, 4], name="xs")
    steps = tf.TensorArray(tf.float32, size=3, name="steps").unstack(xs)
    _, h = tf.while_loop(lambda t, h: tf.less(t, 3), lambda t, h: (t + 1, h * 0.5 + steps.read(t)), [tf.constant(0), x])
    tf.identity(h, name="y")
    p = tf.less(tf.reduce_sum(x, keepdims=True), 0.0)
    tf.identity(tf.cond(tf.reshape(p, []), lambda: x * 2.0, lambda: x + 1.0), name="z")
open(sys.argv[1], "wb").write(g.as_graph_def().SerializeToString())
"""


@pytest.fixture(scope="module")
def loop_graph(tmp_path_factory):
    """A while loop over a TensorArray's steps and a conditional, as TensorFlow 1 writes them."""
    import subprocess
    import sys
    path = tmp_path_factory.mktemp("loop") / "loop.pb"
    done = subprocess.run([sys.executable, "-c", LOOP, str(path)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    from tensorflow.core.framework import graph_pb2
    return graph_pb2.GraphDef.FromString(path.read_bytes())


def with_array_size(size):
    def change(g):
        array = next(n for n in g.node if n.op == "TensorArrayV3")
        const = next(n for n in g.node if n.name == array.input[0])
        const.attr["value"].tensor.int_val[:] = [size]
    return change


def with_predicate_of_rank_2(g):
    reshape = next(n for n in g.node if n.op == "Reshape" and n.name.startswith("Reshape"))
    switch_inputs = [n for n in g.node if n.op == "Switch" and reshape.name in [i.split(":")[0] for i in n.input]]
    assert switch_inputs
    for n in switch_inputs:
        n.input[1] = reshape.input[0]  # the predicate of shape [1, 1] itself


def assert_refused_on_d100(npuc, graph, tmp_path, output, line):
    """Compiles the loop graph `graph` changed for d100 to `output` over an earlier image: one
    "[ERROR] " line matching `line`, the earlier image kept and no file left."""
    (tmp_path / "bad.pb").write_bytes(graph.SerializeToString())
    (tmp_path / "out.bin").write_bytes(b"earlier image")
    status, lines = npuc("--model", "bad.pb", "--input", "x=1,4", "--input", "xs=3,1,4", "--output", output,
                         "--target", "d100", "-o", "out.bin")
    errors = [l for l in lines if l.startswith(("[ERROR]", "[BUG]"))]
    assert status == 1 and len(errors) == 1 and re.fullmatch(line, errors[0]), errors
    assert sorted(os.listdir(tmp_path)) == ["bad.pb", "out.bin"]
    assert (tmp_path / "out.bin").read_bytes() == b"earlier image"


@pytest.mark.parametrize("change, output, line", [
    (with_array_size(2 ** 31 - 1), "y", r"\[ERROR\] steps TensorArrayV3 size 2147483647 " + SPACE),
    (with_array_size(1 << 26), "y", r"\[ERROR\] steps TensorArrayV3 of 67108864 elements of shape \[1, 4\] " + SPACE),
    (with_predicate_of_rank_2, "z", r"\[ERROR\] \S+ Switch: predicate Less of shape \[1, 1\] must be a scalar \(rank 0\)"),
], ids=["array size 2^31-1", "array of 2^26 rows", "predicate of rank 2"])
def test_d100_loops_and_conditionals_out_of_shape_are_refused_by_node(npuc, loop_graph, tmp_path, change, output,
                                                                    line):
    graph = type(loop_graph).FromString(loop_graph.SerializeToString())
    change(graph)
    assert_refused_on_d100(npuc, graph, tmp_path, output, line)


def with_const_dims(name, dims, values):
    def change(g):
        t = next(n for n in g.node if n.name == name).attr["value"].tensor
        del t.tensor_shape.dim[:]
        for d in dims:
            t.tensor_shape.dim.add().size = d
        t.ClearField("tensor_content")
        t.ClearField("int_val")
        t.int_val.extend(values)
    return change


# The conditional's predicate reshaped to [] (as it stands), [1] or [1, 1]; the loop's bound
# given as [1], so that its LoopCond reads a vector: TensorFlow's import takes the loop's
# Merge, and so its comparison, as of unknown shape, and a LoopCond as of rank 0. TensorFlow's
# import is the judge.
@pytest.mark.parametrize("change, output, refused_by", [
    (with_const_dims("Reshape/shape_1", [0], []), "z", None),
    (with_const_dims("Reshape/shape_1", [1], [1]), "z", "cond/Switch Switch: predicate Reshape of shape [1]"),
    (with_const_dims("Reshape/shape_1", [2], [1, 1]), "z", "cond/Switch Switch: predicate Reshape of shape [1, 1]"),
    (with_const_dims("while/Less/y", [], [3]), "y", None),
    (with_const_dims("while/Less/y", [1], [3]), "y", None),
], ids=["switch on []", "switch on [1]", "switch on [1, 1]", "loop on []", "loop on [1]"])
def test_d100_predicates_are_held_to_the_rank_tensorflow_takes(npuc, loop_graph, tf, tmp_path, change, output,
                                                               refused_by):
    graph = type(loop_graph).FromString(loop_graph.SerializeToString())
    change(graph)
    try:
        with tf.Graph().as_default():
            tf.import_graph_def(graph, name="")
        tensorflow_refuses = False
    except ValueError as e:
        assert "must be rank 0" in str(e), e
        tensorflow_refuses = True
    assert tensorflow_refuses == (refused_by is not None)
    (tmp_path / "g.pb").write_bytes(graph.SerializeToString())
    status, lines = npuc("--model", "g.pb", "--input", "x=1,4", "--input", "xs=3,1,4", "--output", output,
                         "--target", "d100", "-o", "out.bin")
    errors = [l for l in lines if l.startswith(("[ERROR]", "[BUG]"))]
    if refused_by is None:
        assert status == 0 and not errors, lines[-3:]
    else:
        assert status == 1 and errors == ["[ERROR] " + refused_by + " must be a scalar (rank 0)"], errors


def test_the_loop_graph_compiles_as_it_stands(npuc, loop_graph, tmp_path):
    (tmp_path / "loop.pb").write_bytes(loop_graph.SerializeToString())
    for output in ("y", "z"):
        status, lines = npuc("--model", "loop.pb", "--input", "x=1,4", "--input", "xs=3,1,4", "--output", output,
                             "--target", "d100", "-o", output + ".bin")
        assert status == 0, lines[-3:]


# ---- TorchScript archives ----------------------------------------------------------------

def _example():
    import npu_compiler
    with open(os.path.join(os.path.dirname(npu_compiler.__file__), "examples", "example_model.pt"), "rb") as f:
        return f.read()


def _entry_offset(data, member_suffix):
    """Where the central directory entry of the member ending in `member_suffix` starts."""
    at = data.find(b"PK\x01\x02")
    while at >= 0:
        name_len = struct.unpack_from("<H", data, at + 28)[0]
        if data[at + 46:at + 46 + name_len].decode().endswith(member_suffix):
            return at
        at = data.find(b"PK\x01\x02", at + 4)
    raise AssertionError(member_suffix)


def version_needed(data):
    data = bytearray(data)
    data[_entry_offset(bytes(data), "data.pkl") + 6] = 168  # "version needed to extract": 16.8
    return bytes(data)


def torch_global_in_traced_inputs(opcode):
    records = {
        "GLOBAL": b"\x80\x02c__torch__.os\nsystem\nX\x04\x00\x00\x00true\x85R.",
        "INST": b"\x80\x02(X\x04\x00\x00\x00truei__torch__.os\nsystem\n.",
        "OBJ": b"\x80\x02(c__torch__.os\nsystem\nX\x04\x00\x00\x00trueo.",
        "NEWOBJ": b"\x80\x02c__torch__.os\nsystem\n)\x81.",
        "STACK_GLOBAL": b"\x80\x04\x8c\x0c__torch__.os\x8c\x06system\x93X\x04\x00\x00\x00true\x85R.",
    }

    def change(data):
        import io
        out = io.BytesIO()
        with zipfile.ZipFile(io.BytesIO(data)) as source, zipfile.ZipFile(out, "w") as archive:
            for info in source.infolist():
                content = source.read(info)
                if info.filename.endswith("/traced_inputs.pkl"):
                    content = records[opcode]
                archive.writestr(info, content)
        return out.getvalue()
    return change


@pytest.mark.parametrize("change, line", [
    (version_needed, r"\[ERROR\] .*member '[^']*/data.pkl' needs zip version 16.8 to be read, later than the 6.3 a zip "
                     r"reader reads\)"),
] + [(torch_global_in_traced_inputs(opcode),
      r"\[ERROR\] .*member '[^']*/traced_inputs.pkl'.*'__torch__.os.system', which the record of the traced inputs "
      r"does not hold.*") for opcode in ("GLOBAL", "INST", "OBJ", "NEWOBJ", "STACK_GLOBAL")],
    ids=["version 16.8", "GLOBAL", "INST", "OBJ", "NEWOBJ", "STACK_GLOBAL"])
def test_a_damaged_torchscript_archive_is_refused_by_member(npuc, tmp_path, change, line):
    (tmp_path / "model.pt").write_bytes(change(_example()))
    (tmp_path / "out.bin").write_bytes(b"earlier image")
    status, lines = npuc("--model", "model.pt", "--input", "x=1,16,8,8", "-o", "out.bin")
    errors = [l for l in lines if l.startswith(("[ERROR]", "[BUG]"))]
    assert status == 1 and len(errors) == 1 and re.fullmatch(line, errors[0]), errors
    assert "not built yet" not in errors[0]
    assert sorted(os.listdir(tmp_path)) == ["model.pt", "out.bin"]
    assert (tmp_path / "out.bin").read_bytes() == b"earlier image"


def with_unstack_begin(begin):
    """The TensorArray's unstack slices its steps' count out of the data's shape at `begin`."""
    def change(g):
        stack = next(n for n in g.node if n.op == "StridedSlice" and n.name.startswith("TensorArrayUnstack"))
        const = next(n for n in g.node if n.name == stack.input[1])
        const.attr["value"].tensor.int_val[:] = [begin]
    return change


def with_switch_control_on_the_loop(g):
    """A branch's Switch waits on a node of the loop's body (fuzzing's control input)."""
    switch = next(n for n in g.node if n.op == "Switch" and n.name.startswith("cond/") and n.input[0] == "x")
    body = next(n for n in g.node if n.op == "AddV2" and n.name.startswith("while/"))
    switch.input.append("^" + body.name)
    return switch.name, body.name


# A fault TensorFlow's import refuses, in a node the named output does not read: the
# conditional's output z reads nothing of the loop and its TensorArray, the loop's output
# y nothing of the conditional. TensorFlow's import is the judge.
@pytest.mark.parametrize("change, output, tensorflow_says, line", [
    (with_unstack_begin(8), "z", "out of bounds",
     r"\[ERROR\] node 'TensorArrayUnstack/strided_slice' \(StridedSlice\): its index 8 on axis 0 \(a shrunk entry\) "
     r"lies outside that axis, of size 3 in its input of shape \[3\]"),
    (with_unstack_begin(-1), "z", "Dimensions must be equal",
     r"\[ERROR\] node '\S+TensorArrayScatterV3' \(TensorArrayScatterV3\): input 1 'TensorArrayUnstack/range' of "
     r"shape \[4\] gives 4 indices and input 2 'xs' of shape \[3, 1, 4\] 3 values along its first axis, where "
     r"TensorArrayScatterV3 takes one value for each index \(no output reads the node, but TensorFlow's import "
     r"refuses a graph that holds it\)"),
    (with_predicate_of_rank_2, "y", "must be rank 0",
     r"\[ERROR\] node 'cond/\S*Switch' \(Switch\): input 1 '\S+' is of rank 2 \(shape \[1, 1\]\), where Switch "
     r"takes rank 0 \(no output reads the node, but TensorFlow's import refuses a graph that holds it\)"),
], ids=["slice outside the shape", "scatter of 4 indices and 3 values", "predicate of rank 2"])
def test_d100_a_node_no_output_reads_is_refused_where_tensorflows_import_refuses_it(npuc, loop_graph, tf, tmp_path,
                                                                                   change, output, tensorflow_says,
                                                                                   line):
    graph = type(loop_graph).FromString(loop_graph.SerializeToString())
    change(graph)
    error = tensorflow_import_error(tf, graph)
    assert error is not None and tensorflow_says in error, error
    assert_refused_on_d100(npuc, graph, tmp_path, output, line)


def test_d100_a_switch_with_a_control_input_is_refused_naming_what_it_reads(npuc, loop_graph, tf, tmp_path):
    """The first generation counts a control input as an input: a Switch that waits on a
    node of the loop reads three, and its refusal says so, in no bare words."""
    graph = type(loop_graph).FromString(loop_graph.SerializeToString())
    switch, body = with_switch_control_on_the_loop(graph)
    assert tensorflow_import_error(tf, graph) is None
    (tmp_path / "g.pb").write_bytes(graph.SerializeToString())
    status, lines = npuc("--model", "g.pb", "--input", "x=1,4", "--input", "xs=3,1,4", "--output", "z",
                         "--target", "d100", "-o", "out.bin")
    errors = [l for l in lines if l.startswith(("[ERROR]", "[BUG]"))]
    assert status == 1 and len(errors) == 1, errors
    assert re.fullmatch(r"\[ERROR\] %s Switch input_ops error: 3 inputs \(x, \S+, %s\), where Switch reads 2 inputs; "
                        r"a control input of the node counts as an input" % (re.escape(switch), re.escape(body)),
                        errors[0]), errors


@pytest.mark.parametrize("target", ["v120", "d180"])
def test_a_node_the_constant_fold_takes_away_is_judged_by_its_signature_first(npuc, graph, tf, tmp_path, target):
    """A chain of constants through a kind no operator of the target takes (a Softmax of a
    Const, which the load computes) to an Identity without its type: TensorFlow's import
    refuses the Identity though no output reads it, and so does the load, before the fold
    rewrites the chain."""
    graph.placeholder("x", [1, 8])
    graph.const("w", [8, 4], [0.25] * 32)
    graph.node("mm", "MatMul", ["x", "w"], T=graph.types.DT_FLOAT)
    graph.node("y", "Relu", ["mm"], T=graph.types.DT_FLOAT)
    graph.const("c", [1, 4], [1.0, 2.0, 3.0, 4.0])
    graph.node("s", "Softmax", ["c"], T=graph.types.DT_FLOAT)
    graph.node("untyped", "Identity", ["s"])
    error = tensorflow_import_error(tf, graph.graph)
    assert error is not None and "missing attr 'T'" in error, error
    model = graph.write(tmp_path / "g.pb")
    status, lines = npuc("--model", model, "--output", "y", "--target", target, "-o", "out.bin")
    assert (status, [l for l in lines if l.startswith(("[ERROR]", "[BUG]"))]) == (
        1, ["[ERROR] node 'untyped' (Identity) lacks the attribute 'T'"])
