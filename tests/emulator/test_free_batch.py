"""A model frozen with a free batch dimension (TensorSpec([None, ...]), as the README's
SavedModel recipe always gives one): the --input shape fixes the dimension, the compiler's
own static shapes carry it, and the compile loads no TensorFlow module, on every target;
the image equals TensorFlow's result."""
import json

import numpy as np
import pytest

import emulator
import emulator.d100 as emulator_d100
from tests.emulator.conftest import relative_error

RNG = np.random.default_rng(130)
W_DENSE = (RNG.standard_normal((8, 16)) * 0.3).astype(np.float32)
W_OUT = (RNG.standard_normal((16, 4)) * 0.3).astype(np.float32)
W_CONV = (RNG.standard_normal((3, 3, 1, 4)) * 0.3).astype(np.float32)
W_FLAT = (RNG.standard_normal((6 * 6 * 4, 5)) * 0.1).astype(np.float32)
BIAS = RNG.standard_normal(16).astype(np.float32)


def dense(tf):
    """Two Dense layers over [None, 8]."""
    x = tf.placeholder(tf.float32, [None, 8], name="x")
    h = tf.nn.relu(tf.nn.bias_add(tf.matmul(x, W_DENSE), BIAS))
    tf.identity(tf.matmul(h, W_OUT), name="out")


def conv_flatten(tf):
    """A convolution, a pooling and Keras's Flatten over a batch TensorFlow does not know:
    Reshape(y, Pack(StridedSlice(Shape(y)), -1)), then a Dense layer."""
    x = tf.placeholder(tf.float32, [None, 14, 14, 1], name="x")
    y = tf.nn.max_pool2d(tf.nn.relu(tf.nn.conv2d(x, W_CONV, 1, "VALID")), 2, 2, "VALID")
    batch = tf.strided_slice(tf.shape(y), [0], [1], [1], shrink_axis_mask=1)
    flat = tf.reshape(y, tf.stack([batch, -1]))
    tf.identity(tf.matmul(flat, W_FLAT), name="out")


# a fresh interpreter: npuc's compile, and the TensorFlow modules loaded by its end
COMPILE = r'''
import json, sys
from npu_compiler.cli import main
status = main(sys.argv[1:])
print(json.dumps({"status": status, "tensorflow": sorted(m for m in sys.modules if m.split(".")[0] == "tensorflow")}))
'''


def compiles_without_tensorflow(path, inp, out, shape, x, want, tmp_path):
    """Compiles `path` on every target in a fresh interpreter, which must load no
    TensorFlow module, and runs each image beside TensorFlow's result `want`."""
    import os
    import subprocess
    import sys
    # the package under test, whether built into the sources or installed; run outside the
    # source tree so that `python -c` does not put the sources first on the path
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(__import__("npu_compiler").__file__))))
    for target in ("v120", "d180", "d100"):
        image = tmp_path / target / "model.c"
        image.parent.mkdir()
        done = subprocess.run([sys.executable, "-c", COMPILE, "--model", str(path), "--target", target,
                               "--input", "%s=%s" % (inp, ",".join(map(str, shape))), "--output", out,
                               "--format", "c_code", "-o", str(image), "--quiet"],
                              capture_output=True, text=True, env=env, cwd=tmp_path, timeout=120)
        report = json.loads(done.stdout.strip().splitlines()[-1])
        assert report == {"status": 0, "tensorflow": []}, (target, done.stderr[-2000:])
        got = (emulator_d100 if target == "d100" else emulator).run(image, {inp: x})[out]
        assert relative_error(got, want) < 1e-2, target


@pytest.mark.parametrize("build, shape", [(dense, [1, 8]), (conv_flatten, [1, 14, 14, 1])], ids=["dense", "conv"])
def test_a_free_batch_compiles_without_tensorflow(tf_graph, tmp_path, build, shape):
    path, reference = tf_graph(build)
    x = RNG.uniform(-1, 1, shape).astype(np.float32)
    compiles_without_tensorflow(path, "x", "out", shape, x, reference({"x": x}, ["out"])[0], tmp_path)


def test_a_keras_model_frozen_with_a_free_batch_compiles_without_tensorflow(keras_frozen, tmp_path):
    path, inp, out, shape, x, want = keras_frozen["conv_dense_free_batch"]
    compiles_without_tensorflow(path, inp, out, shape, x, want, tmp_path)
