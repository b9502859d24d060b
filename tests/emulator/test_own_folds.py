"""What the compiler tells by its own rules, with no TensorFlow in the process: a
Transpose of a constant is folded (its product equals TensorFlow's on the emulator), and a
Reshape or Transpose whose shapes TensorFlow refuses is refused in the compiler's own line."""
import json

import numpy as np
import pytest

import emulator
from tests.emulator.conftest import relative_error

RNG = np.random.default_rng(138)
W = RNG.standard_normal((6, 8)).astype(np.float32)

# Compiles a frozen graph in a fresh interpreter and says whether TensorFlow was imported.
COMPILE = r"""
import json, sys
from npu_compiler.cli import main
status = main(%r)
print(json.dumps({"status": status, "tensorflow": "tensorflow" in sys.modules}))
"""


def compile_alone(python, argv):
    p = python(COMPILE % (argv,), pythonpath=None)
    lines = p.stdout.splitlines()
    assert lines, p.stderr
    return json.loads(lines[-1]), [l for l in (p.stdout + p.stderr).splitlines() if l.startswith("[ERROR]")]


def transposed_weight(tf):
    x = tf.placeholder(tf.float32, [4, 8], name="x")
    tf.matmul(x, tf.transpose(tf.constant(W)), name="out")


def transposed_back_by_the_product(tf):
    """tf.matmul(x, tf.transpose(w), transpose_b=True) of one row: the product of x and w."""
    x = tf.placeholder(tf.float32, [1, 6], name="x")
    tf.matmul(x, tf.transpose(tf.constant(W)), transpose_b=True, name="out")


def integer_weight_transposed(tf):
    x = tf.placeholder(tf.float32, [1, 2, 3, 4], name="x")
    perm = tf.constant([0, 2, 1, 3])
    shape = tf.transpose(tf.constant(np.array([[1, 3], [2, 4]], np.int32)), [1, 0])  # [[1, 2], [3, 4]]
    tf.reshape(tf.transpose(x, perm), tf.reshape(shape, [4]), name="out")


@pytest.mark.parametrize("build, shape", [(transposed_weight, [4, 8]), (transposed_back_by_the_product, [1, 6]),
                                          (integer_weight_transposed, [1, 2, 3, 4])],
                         ids=["float weight", "transpose_b of one row", "integer shape"])
@pytest.mark.parametrize("target", ["v120", "d180"])
def test_a_transpose_of_a_constant_is_folded_without_tensorflow(tf_graph, python, tmp_path, build, shape, target):
    path, reference = tf_graph(build)
    image = tmp_path / ("%s.bin" % target)
    result, errors = compile_alone(python, ["--model", str(path), "--target", target, "--input",
                                            "x=" + ",".join(map(str, shape)), "--output", "out", "-o", str(image)])
    assert result == {"status": 0, "tensorflow": False}, errors
    x = RNG.uniform(-1, 1, shape).astype(np.float16).astype(np.float32)
    want = reference({"x": x}, ["out"])[0]
    got = list(emulator.run(str(image), {0: x}).values())[0]
    assert relative_error(np.reshape(got, want.shape), want) < 1e-2


def with_const(graph_def, name, value):
    from tensorflow import make_tensor_proto
    for n in graph_def.node:
        if n.name == name:
            n.attr["value"].tensor.CopyFrom(make_tensor_proto(value))
    return graph_def


def bad_reshape(tf):
    x = tf.placeholder(tf.float32, [1, 4, 8, 8], name="x")
    tf.matmul(tf.reshape(x, tf.constant([32, 8], name="c"), name="r"), np.ones((8, 4), np.float32), name="out")
    return "c", np.array([2147483647, 8], np.int32)


def bad_permutation(tf):
    x = tf.placeholder(tf.float32, [4, 8], name="x")
    tf.matmul(x, tf.transpose(tf.constant(W), tf.constant([1, 0], name="p"), name="t"), name="out")
    return "p", np.array([1, 1], np.int32)


@pytest.mark.parametrize("build, line", [
    (bad_reshape, "[ERROR] node 'r' (Reshape): a tensor of shape [1, 4, 8, 8] (256 elements) cannot be reshaped to "
                  "shape [2147483647, 8]"),
    (bad_permutation, "[ERROR] node 't' (Transpose): its permutation [1, 1] is no order of the 2 axes of its input of "
                      "shape [6, 8]"),
], ids=["reshape", "transpose"])
def test_shapes_tensorflow_refuses_are_refused_in_the_compilers_own_line(tf1, python, tmp_path, build, line):
    graph = tf1.Graph()
    with graph.as_default():
        name, value = build(tf1)
    path = tmp_path / "m.pb"
    path.write_bytes(with_const(graph.as_graph_def(), name, value).SerializeToString())
    shape = "1,4,8,8" if build is bad_reshape else "4,8"
    result, errors = compile_alone(python, ["--model", str(path), "--input", "x=" + shape, "--output", "out",
                                            "-o", str(tmp_path / "m.bin")])
    assert result == {"status": 1, "tensorflow": False}
    assert errors == [line]
