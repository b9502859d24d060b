"""Small TensorFlow models compiled by npuc on v120 and d180, their images run on the
emulator and compared with TensorFlow's own results (fp16 data: about 1e-2 relative)."""
import numpy as np
import pytest

import emulator
from tests.emulator.conftest import relative_error

TARGETS = ["v120", "d180"]
FP16 = 1e-2


@pytest.fixture(scope="module")
def keras():
    import tensorflow as tf
    return tf.keras


def test_bundled_example_on_every_target(npuc, tf1):
    """The example: conv (stride 2, SAME), depthwise, max and average pools, a product."""
    import os
    import npu_compiler
    pb = os.path.join(os.path.dirname(npu_compiler.__file__), "examples", "example_model.pb")
    g = tf1.GraphDef()
    with open(pb, "rb") as f:
        g.ParseFromString(f.read())
    graph = tf1.Graph()
    with graph.as_default():
        tf1.import_graph_def(g, name="")
    x = np.random.default_rng(1).standard_normal((1, 16, 16, 3)).astype(np.float32)
    with tf1.Session(graph=graph) as s:
        want = s.run("output:0", {"input:0": x})
    for target in TARGETS:
        got = emulator.run(npuc(pb, target, {"input": [1, 16, 16, 3]}, ["output"]), {"input": x})["output"]
        assert relative_error(got, want) < FP16, target


@pytest.mark.parametrize("target", TARGETS)
def test_keras_conv_relu_dense(npuc, keras_frozen, keras, target):
    tf_model = keras.Sequential([
        keras.layers.Conv2D(8, 3, strides=2, padding="same", activation="relu"),
        keras.layers.Conv2D(6, 3, padding="valid", dilation_rate=2),
        keras.layers.ReLU(),
        keras.layers.Flatten(),
        keras.layers.Dense(5),
    ])
    tf_model.build((1, 12, 12, 3))
    path, inp, out, reference = keras_frozen(tf_model, (1, 12, 12, 3))
    x = np.random.default_rng(2).standard_normal((1, 12, 12, 3)).astype(np.float32)
    got = emulator.run(npuc(path, target, {inp: [1, 12, 12, 3]}, [out]), {inp: x})
    assert relative_error(got[out], reference(x)) < FP16


@pytest.mark.parametrize("target", TARGETS)
def test_v1_graph_transpose_and_product_of_many_tiles(npuc, tf_graph, target):
    """A transpose and a product whose weight spans several tiles each way, with a bias."""
    rng = np.random.default_rng(3)
    w = (rng.standard_normal((80, 70)) * 0.1).astype(np.float32)
    b = rng.standard_normal(70).astype(np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, [2, 80, 3], name="x")
        t = tf.transpose(x, [0, 2, 1])
        y = tf.nn.bias_add(tf.matmul(tf.reshape(t, [6, 80]), w), b)
        tf.nn.relu(y, name="out")
    path, reference = tf_graph(build)
    x = rng.standard_normal((2, 80, 3)).astype(np.float32)
    got = emulator.run(npuc(path, target, {"x": [2, 80, 3]}, ["out"]), {"x": x})["out"]
    assert relative_error(got, reference({"x": x}, ["out"])[0]) < FP16
