"""Writes the example frozen graph bundled with the package, built with TensorFlow's own API.

    python tools/make_example_model.py [output directory]

A small CNN made of operation types the compiler builds: a Placeholder "input" of shape
[1, 16, 16, 3]; a 3x3 Conv2D with stride 2 and SAME padding (16 filters); a 3x3
DepthwiseConv2dNative with VALID padding; a 2x2 MaxPool and a 3x3 AvgPool down to one
pixel; and a BatchMatMulV2 of that pixel's 16 channels with a [16, 10] weight, whose
Identity "output" is the model output. The weights come from a fixed seed, so the file is
the same on every run. Its settings are in example_settings.yaml beside it.
"""

import os
import sys

import numpy as np
import tensorflow as tf

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_DIR = os.path.join(HERE, "..", "npu_compiler", "examples")
INPUT_SHAPE = [1, 16, 16, 3]


def build_graph_def():
    rng = np.random.default_rng(2026)

    def weight(*shape):
        return tf.constant((rng.standard_normal(shape) * 0.1).astype(np.float32))

    graph = tf.Graph()
    with graph.as_default():
        data = tf.compat.v1.placeholder(tf.float32, INPUT_SHAPE, name="input")
        y = tf.nn.conv2d(data, weight(3, 3, 3, 16), [1, 2, 2, 1], "SAME", name="conv")            # [1, 8, 8, 16]
        y = tf.compat.v1.nn.depthwise_conv2d_native(y, weight(3, 3, 16, 1), [1, 1, 1, 1], "VALID",
                                          name="depthwise")                                        # [1, 6, 6, 16]
        y = tf.nn.max_pool2d(y, [1, 2, 2, 1], [1, 2, 2, 1], "VALID", name="max_pool")             # [1, 3, 3, 16]
        y = tf.nn.avg_pool2d(y, [1, 3, 3, 1], [1, 3, 3, 1], "VALID", name="avg_pool")             # [1, 1, 1, 16]
        y = tf.linalg.matmul(y, weight(16, 10), name="classifier")                                # [1, 1, 1, 10]
        tf.identity(y, name="output")
    return graph.as_graph_def()


def main(argv):
    out_dir = argv[1] if len(argv) > 1 else DEFAULT_DIR
    os.makedirs(out_dir, exist_ok=True)
    tf.io.write_graph(build_graph_def(), out_dir, "example_model.pb", as_text=False)
    print(os.path.join(out_dir, "example_model.pb"))


if __name__ == "__main__":
    main(sys.argv)
