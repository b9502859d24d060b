"""TensorFlow graphs with the element-wise operators, compiled end to end by the driver."""
import struct

import numpy as np
import pytest

X = [1, 8, 8, 16]


def placeholder(tf, name="x", shape=X):
    return tf.placeholder(tf.float32, shape, name=name)


# (graph body, the operator's form, expansion, its command kinds in order)
ARITHMETIC = {
    "add_tensor": (lambda tf: (lambda x: tf.add(x, tf.nn.relu(x), name="y"))(placeholder(tf)),
                   "ElementWise", False, ["op"]),
    "addv2_scalar": (lambda tf: tf.raw_ops.AddV2(x=placeholder(tf), y=tf.constant(0.5), name="y"),
                     "TensorScalar", False, ["op"]),
    "sub_vector_first": (lambda tf: tf.subtract(tf.constant(np.arange(16, dtype=np.float32)), placeholder(tf), name="y"),
                         "TensorVector", False, ["op", "op"]),
    "mul_vector": (lambda tf: tf.multiply(placeholder(tf), tf.constant(np.ones(16, np.float32)), name="y"),
                   "TensorVector", False, ["op"]),
    "div_reversed_scalar": (lambda tf: tf.divide(tf.constant(2.0), placeholder(tf), name="y"),
                            "TensorRScalar", False, ["op"]),
    "realdiv_scalar": (lambda tf: tf.realdiv(placeholder(tf), tf.constant([4.0]), name="y"),
                       "TensorScalar", False, ["op"]),
    "bias_add": (lambda tf: tf.nn.bias_add(placeholder(tf), tf.constant(np.ones(16, np.float32)), name="y"),
                 "TensorVector", False, ["op"]),
    "mul_expanded_rows": (lambda tf: tf.multiply(tf.constant([[[[1.0]]], [[[2.0]]]]), placeholder(tf, shape=[2, 4, 4, 8]),
                                                 name="y"),
                          "ElementWise", True, ["fc", "op"]),
    "sub_expanded_rows_first": (lambda tf: tf.subtract(tf.constant([[[[1.0]]], [[[2.0]]]]),
                                                       placeholder(tf, shape=[2, 4, 4, 8]), name="y"),
                                "ElementWise", True, ["fc", "op", "op"]),
}


@pytest.mark.parametrize("case", list(ARITHMETIC))
def test_arithmetic_forms(compile_graph, case):
    body, form, expanded, kinds = ARITHMETIC[case]
    ops, parcel = compile_graph(body, {"x": X if "rows" not in case else [2, 4, 4, 8]}, ["y"])
    y = ops["y"]
    assert (y.cmd_op, y._is_expand_scalar) == (form, expanded)
    assert y.cmd_type == kinds
    # every command of the model lies in the command content, back to back
    total = sum(len(op.cmd) for op in ops.values())
    assert len(parcel.head["cmd_content"]) == 4 * total
    words = struct.unpack("<%dI" % total, parcel.head["cmd_content"])
    start = y.cmd_addr // 4
    assert list(words[start:start + len(y.cmd)])[2:] == list(y.cmd)[2:]


def test_expansion_of_a_run_time_value(compile_graph):
    # a second input is a state of the model, given back by an output of its shape
    def body(tf):
        s = placeholder(tf, "s", [1])
        tf.nn.relu(s, name="s_out")
        tf.add(placeholder(tf), s, name="y")
    ops, parcel = compile_graph(body, {"x": X, "s": [1]}, ["y", "s_out"])
    y = ops["y"]
    assert (y.cmd_op, y._is_expand_scalar, y.cmd_type) == ("TensorVector", True, ["fc", "op"])
    assert (y.tmp_size, y.ro_size, y.ro_type) == (32, 32, "const")
    # the frozen row of sixteen fp16 ones is in the weight content where the expansion reads it
    row = parcel.head["weight_content"][y.ro_addr:y.ro_addr + 32]
    assert struct.unpack("<16H", row) == (0x3C00,) * 16


def test_folded_operators_write_nothing(compile_graph):
    def body(tf):
        c = tf.multiply(tf.constant([2.0]), tf.constant([3.0]), name="c")
        tf.add(placeholder(tf), c, name="y")
    ops, _ = compile_graph(body, {"x": X}, ["y"])
    assert ops["c"].is_content_prepared and ops["c"].cmd == [] and list(ops["c"].value) == [6.0]
    assert ops["y"].cmd_op == "TensorScalar" and ops["y"]._cmd_attrs["scalar"] == 0x4600  # fp16 of 6.0


@pytest.mark.parametrize("build, form, kinds", [
    (lambda tf, x: tf.pow(x, tf.constant(2.0), name="y"), "TensorScalar", ["op"]),
    (lambda tf, x: tf.math.squared_difference(x, tf.nn.relu(x), name="y"), "SquaredDifference", ["op", "op"]),
    (lambda tf, x: tf.nn.relu(x, name="y"), "Active", ["op"]),
    (lambda tf, x: tf.nn.relu6(x, name="y"), "Active", ["op"]),
    # the driver splits a Selu: its name goes to the Sub of the positive and negative branches
    (lambda tf, x: tf.nn.selu(x, name="y"), "ElementWise", ["op"]),
    (lambda tf, x: tf.sigmoid(x, name="y"), "Active", ["op"]),
    (lambda tf, x: tf.tanh(x, name="y"), "Active", ["op"]),
    (lambda tf, x: tf.exp(x, name="y"), "TensorScalar", ["op"]),
    (lambda tf, x: tf.math.log(x, name="y"), "TensorScalar", ["op"]),
    (lambda tf, x: tf.sqrt(x, name="y"), "TensorScalar", ["op"]),
    (lambda tf, x: tf.square(x, name="y"), "ElementWise", ["op"]),
    (lambda tf, x: tf.math.reciprocal(x, name="y"), "TensorRScalar", ["op"]),
    (lambda tf, x: tf.negative(x, name="y"), "TensorRScalar", ["op"]),
    (lambda tf, x: tf.math.rsqrt(x, name="y"), "TensorRScalar", ["op", "op"]),
    (lambda tf, x: tf.abs(x, name="y"), "", ["op", "op", "op"]),
])
def test_one_input_operators(compile_graph, build, form, kinds):
    ops, parcel = compile_graph(lambda tf: build(tf, placeholder(tf)), {"x": X}, ["y"])
    y = ops["y"]
    assert (y.cmd_op, y.cmd_type) == (form, kinds)
    assert y._shape == X and ops["y/copy"].cmd_type == ["op"]
    assert len(parcel.head["cmd_content"]) == 4 * sum(len(op.cmd) for op in ops.values())
