"""Every kind of the TensorFlow tables that a graph computes from constants alone is
computed by the compiler's own evaluator: one model holds a constant made by each kind,
each added to the input (a run-time operation, so the image has commands), compiled on
v120, d180 and d100 in a fresh interpreter that never imports TensorFlow; each output is
TensorFlow's own on the emulator. A convolution's filter padded in the graph (tf.pad of a
constant kernel) is folded the same way, the README's d100 transposed-convolution way round
included."""
import json

import numpy as np
import pytest

import emulator
import emulator.d100 as emulator_d100
from tests.emulator.conftest import relative_error

RNG = np.random.default_rng(145)
SHAPE = [1, 4, 4, 8]
A = RNG.uniform(0.5, 2.0, (4, 8)).astype(np.float32)
B = RNG.uniform(-2.0, 2.0, (4, 8)).astype(np.float32)
I = np.array([[7, -7, 5, -5, 9, 2, -3, 0]], np.int32)
J = np.array([[2, 3, -2, -3, 4, 5, 2, 1]], np.int32)


def f(tf, v):
    return tf.constant(v)


# kind -> a float32 constant that broadcasts to [4, 8], made by that kind of
# node from constants alone (integer results cast to float32 last)
KINDS = {
    "Identity": lambda tf: tf.identity(f(tf, A)),
    "Neg": lambda tf: tf.negative(f(tf, B)),
    "Abs": lambda tf: tf.abs(f(tf, B)),
    "Square": lambda tf: tf.square(f(tf, B)),
    "Sqrt": lambda tf: tf.sqrt(f(tf, A)),
    "Rsqrt": lambda tf: tf.math.rsqrt(f(tf, A)),
    "Reciprocal": lambda tf: tf.math.reciprocal(f(tf, A)),
    "Exp": lambda tf: tf.exp(f(tf, B)),
    "Log": lambda tf: tf.math.log(f(tf, A)),
    "Sigmoid": lambda tf: tf.sigmoid(f(tf, B)),
    "Tanh": lambda tf: tf.tanh(f(tf, B)),
    "Relu": lambda tf: tf.nn.relu(f(tf, B)),
    "Relu6": lambda tf: tf.nn.relu6(f(tf, B) * 4.0),
    "Selu": lambda tf: tf.nn.selu(f(tf, B)),
    "Add": lambda tf: tf.raw_ops.Add(x=f(tf, A), y=f(tf, B)),
    "AddV2": lambda tf: f(tf, A) + f(tf, B),
    "Sub": lambda tf: f(tf, A) - f(tf, B),
    "Mul": lambda tf: f(tf, A) * f(tf, B),
    "Div": lambda tf: tf.raw_ops.Div(x=f(tf, B), y=f(tf, A)),
    "RealDiv": lambda tf: tf.raw_ops.RealDiv(x=f(tf, B), y=f(tf, A)),
    "Maximum": lambda tf: tf.maximum(f(tf, A), f(tf, B)),
    "Minimum": lambda tf: tf.minimum(f(tf, A), f(tf, B)),
    "Pow": lambda tf: tf.pow(f(tf, A), f(tf, B)),
    "SquaredDifference": lambda tf: tf.math.squared_difference(f(tf, A), f(tf, B)),
    "FloorDiv": lambda tf: tf.cast(tf.math.floordiv(f(tf, I), f(tf, J)), tf.float32),
    "FloorMod": lambda tf: tf.cast(tf.math.floormod(f(tf, I), f(tf, J)), tf.float32),
    "Div of int32": lambda tf: tf.cast(tf.raw_ops.Div(x=f(tf, I), y=f(tf, J)), tf.float32),
    "Cast": lambda tf: tf.cast(tf.cast(f(tf, B * 3), tf.int32), tf.float32),
    "Reshape": lambda tf: tf.reshape(f(tf, A.T.copy()), [4, 8]),
    "Squeeze": lambda tf: tf.squeeze(f(tf, A[None])),
    "ExpandDims": lambda tf: tf.expand_dims(f(tf, A[0]), 0),
    "Transpose": lambda tf: tf.transpose(f(tf, A.reshape(8, 4))),
    "ConcatV2": lambda tf: tf.concat([f(tf, A[:2]), f(tf, B[2:])], 0),
    "Concat": lambda tf: tf.raw_ops.Concat(concat_dim=0, values=[f(tf, A[:3]), f(tf, B[3:])]),
    "Pack": lambda tf: tf.stack([f(tf, A[0]), f(tf, B[1]), f(tf, A[2]), f(tf, B[3])]),
    "StridedSlice": lambda tf: f(tf, np.tile(A, (2, 2)))[::2, 3:11],
    "Slice": lambda tf: tf.slice(f(tf, np.tile(B, (2, 2))), [1, 2], [4, 8]),
    "Tile": lambda tf: tf.tile(f(tf, A[:2, :4]), [2, 2]),
    "ReverseV2": lambda tf: tf.reverse(f(tf, B), [0, 1]),
    "GatherV2": lambda tf: tf.gather(f(tf, A), [3, 0, 2, 1], axis=0),
    "Gather": lambda tf: tf.raw_ops.Gather(params=f(tf, B), indices=[1, 1, 0, 3]),
    "Range": lambda tf: tf.reshape(tf.cast(tf.range(3, 67, 2), tf.float32) / 16.0, [4, 8]),
    "Range of float32": lambda tf: tf.reshape(tf.range(-1.0, 1.0, 1.0 / 16), [4, 8]),
    "OneHot": lambda tf: tf.one_hot([3, 0, 7, 5], 8, on_value=2.5, off_value=-0.5),
    "Pad": lambda tf: tf.pad(f(tf, A[1:3, 2:6]), [[1, 1], [2, 2]]),
    "Fill": lambda tf: tf.fill([4, 8], 0.75),
    "Sum": lambda tf: tf.reduce_sum(f(tf, np.stack([A, B])), 0),
    "Mean": lambda tf: tf.reduce_mean(f(tf, np.stack([A, B, A])), 0),
    "Max": lambda tf: tf.reduce_max(f(tf, np.stack([A, B])), 0),
    "Min": lambda tf: tf.reduce_min(f(tf, np.stack([A, B])), 0),
    "Prod": lambda tf: tf.reduce_prod(f(tf, np.stack([A, B])), 0),
    "MatMul": lambda tf: tf.matmul(f(tf, A), f(tf, np.tile(B, (2, 1)))) / 8.0,
    "BatchMatMulV2": lambda tf: tf.matmul(f(tf, A[None]), f(tf, np.tile(B, (2, 1))[None]))[0] / 8.0,
    "BiasAdd": lambda tf: tf.nn.bias_add(f(tf, A), f(tf, B[0])),
    "Less": lambda tf: tf.cast(tf.less(f(tf, A), f(tf, B)), tf.float32),
    "Equal": lambda tf: tf.cast(tf.equal(f(tf, I), f(tf, J)), tf.float32),
    "Select": lambda tf: tf.where(f(tf, A) > f(tf, B), f(tf, A), f(tf, B)),
    "LogicalAnd": lambda tf: tf.cast(tf.logical_and(f(tf, A) > 1.0, f(tf, B) > 0.0), tf.float32),
    "Shape": lambda tf: tf.cast(tf.shape(f(tf, np.zeros((3, 5, 2, 8, 6, 1, 4, 9), np.float32))), tf.float32),
    "Softmax": lambda tf: tf.nn.softmax(f(tf, B)),
    "AddN": lambda tf: tf.add_n([f(tf, A), f(tf, B), f(tf, A)]),
    "LogSoftmax": lambda tf: tf.nn.log_softmax(f(tf, B)),
    "Rank": lambda tf: tf.cast(tf.rank(f(tf, A)), tf.float32),
    "StopGradient": lambda tf: tf.stop_gradient(f(tf, B)),
    "BatchMatMul": lambda tf: tf.raw_ops.BatchMatMul(x=f(tf, A[None]), y=f(tf, np.tile(B, (2, 1))[None]))[0] / 8.0,
    "GreaterEqual": lambda tf: tf.cast(tf.greater_equal(f(tf, I), f(tf, J)), tf.float32),
    "LessEqual": lambda tf: tf.cast(tf.less_equal(f(tf, A), f(tf, B)), tf.float32),
    "LogicalOr": lambda tf: tf.cast(tf.logical_or(f(tf, A) > 1.5, f(tf, B) < -1.0), tf.float32),
    "LogicalNot": lambda tf: tf.cast(tf.logical_not(f(tf, A) > 1.0), tf.float32),
    "All": lambda tf: tf.cast(tf.reduce_all(f(tf, np.stack([A, B])) > 0.0, 0), tf.float32),
    "Any": lambda tf: tf.cast(tf.reduce_any(f(tf, np.stack([A, B])) > 1.5, 0), tf.float32),
    "SelectV2": lambda tf: tf.raw_ops.SelectV2(condition=f(tf, B[0]) > 0, t=f(tf, A), e=f(tf, B)),
    "Mul of int64": lambda tf: tf.cast(f(tf, I.astype(np.int64)) * f(tf, J.astype(np.int64)), tf.float32),
    # the kinds of several outputs, each output read
    "SplitV": lambda tf: tf.split(f(tf, np.concatenate([A, B], 1)), [8, -1], axis=1)[1],
    "Unpack": lambda tf: tf.unstack(f(tf, np.stack([B, A])), axis=0)[1],
    "ListDiff": lambda tf: tf.reshape(tf.cast(tf.setdiff1d(f(tf, np.arange(40, dtype=np.int32)),
                                                           f(tf, np.int32([3, 9, 17, 21, 30, 31, 38, 39])))[0],
                                              tf.float32), [4, 8]) / 8.0,
    "ListDiff index": lambda tf: tf.reshape(tf.cast(tf.setdiff1d(f(tf, np.arange(40, dtype=np.int32) * 2),
                                                                 f(tf, np.int32([0, 4, 8, 12, 16, 20, 24, 28])))[1],
                                                    tf.float32), [4, 8]) / 8.0,
}


def build(tf):
    x = tf.placeholder(tf.float32, SHAPE, name="x")
    for k, (kind, make) in enumerate(KINDS.items()):
        # the constant [4, 8] spread over the input's shape (itself a fold of constants)
        full = tf.tile(tf.reshape(tf.broadcast_to(make(tf), [4, 8]), [1, 1, 4, 8]), [1, 4, 1, 1])
        tf.add(x, full, name="out%d" % k)


COMPILE = r"""
import json, sys
from npu_compiler.cli import main
status = main(%r)
print(json.dumps({"status": status, "tensorflow": "tensorflow" in sys.modules}))
"""


@pytest.mark.parametrize("target", ["v120", "d180", "d100"])
def test_each_constant_kind_is_computed_without_tensorflow(tf_graph, python, tmp_path, target):
    path, reference = tf_graph(build)
    names = ["out%d" % k for k in range(len(KINDS))]
    image = tmp_path / "image" / "model.c"
    image.parent.mkdir()
    argv = ["--model", str(path), "--target", target, "--input", "x=" + ",".join(map(str, SHAPE)),
            "--format", "c_code", "-o", str(image)]
    for n in names:
        argv += ["--output", n]
    report, said = compiled_alone(python, argv)
    assert report == {"status": 0, "tensorflow": False}, said
    x = RNG.uniform(-1, 1, SHAPE).astype(np.float16).astype(np.float32)
    got = (emulator_d100 if target == "d100" else emulator).run(str(image), {"x": x})
    wrong = {}
    for kind, name, want in zip(KINDS, names, reference({"x": x}, names)):
        error = relative_error(np.reshape(got[name], want.shape), want)
        if not error < 1e-2:
            wrong[kind] = error
    assert not wrong


KERNEL = RNG.uniform(-0.5, 0.5, (2, 2, 8, 8)).astype(np.float32)
PADS = [[0, 1], [0, 1], [0, 0], [0, 0]]  # the 2 x 2 kernel in the first rows and columns of a 3 x 3 one


def compiled_alone(python, argv):
    """The command line run in a fresh interpreter: (its report, the output lines)."""
    p = python(COMPILE % (argv,), pythonpath=None)
    lines = p.stdout.splitlines()
    assert lines, p.stderr
    return json.loads(lines[-1]), p.stdout + p.stderr


@pytest.mark.parametrize("target", ["v120", "d180", "d100"])
def test_a_convolution_by_a_padded_constant_filter_folds_the_pad(tf_graph, python, tmp_path, target):
    """A Conv2D whose filter is a Pad of a constant kernel: the Pad is folded into the filter."""
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 4, 4, 8], name="x")
        tf.nn.conv2d(x, tf.pad(tf.constant(KERNEL), PADS), [1, 1, 1, 1], "SAME", name="out")
    path, reference = tf_graph(build)
    image = tmp_path / "model.c"
    report, said = compiled_alone(python, ["--model", str(path), "--target", target, "--input", "x=1,4,4,8",
                                           "--output", "out", "--format", "c_code", "-o", str(image)])
    assert report == {"status": 0, "tensorflow": False}, said
    x = RNG.uniform(-1, 1, (1, 4, 4, 8)).astype(np.float16).astype(np.float32)
    got = (emulator_d100 if target == "d100" else emulator).run(str(image), {"x": x})["out"]
    want = reference({"x": x}, ["out"])[0]
    assert relative_error(np.reshape(got, want.shape), want) < 1e-2


def test_the_readme_transposed_convolution_way_round_compiles_on_d100(tf_graph, python, tmp_path):
    """The README's d100 way round for a 2 x 2 stride-2 up-sampler: a channels-first
    transposed convolution by the kernel padded to 3 x 3 in the graph (tf.pad), equal to
    TensorFlow's channels-last computation of the same."""
    out_shape = [1, 8, 16, 16]

    def build(tf):
        x = tf.placeholder(tf.float32, [1, 8, 8, 8], name="x")
        tf.nn.conv2d_transpose(x, tf.pad(tf.constant(KERNEL), PADS), out_shape, [1, 1, 2, 2], "SAME",
                               data_format="NCHW", name="out")

    def channels_last(tf):  # TensorFlow's CPU kernels compute this form
        x = tf.placeholder(tf.float32, [1, 8, 8, 8], name="x")
        tf.nn.conv2d_transpose(x, tf.pad(tf.constant(KERNEL), PADS), [1, 16, 16, 8], [1, 2, 2, 1], "SAME", name="out")
    path, _ = tf_graph(build)
    _, reference = tf_graph(channels_last)
    image = tmp_path / "m.c"
    report, said = compiled_alone(python, ["--model", str(path), "--target", "d100", "--input", "x=1,8,8,8",
                                           "--output", "out", "--format", "c_code", "-o", str(image)])
    assert report == {"status": 0, "tensorflow": False}, said
    x = RNG.uniform(-1, 1, (1, 8, 8, 8)).astype(np.float16).astype(np.float32)
    got = np.reshape(emulator_d100.run(str(image), {"x": x})["out"], out_shape)
    want = reference({"x": x.transpose(0, 2, 3, 1)}, ["out"])[0].transpose(0, 3, 1, 2)
    assert relative_error(got, want) < 1e-2
