"""Writes the example frozen graph bundled with the package, built with TensorFlow's own API.

    python tools/make_example_model.py [output directory]

The graph uses only operation types the compiler supports: a Placeholder "input" of
shape [1, 8, 8, 16] whose Identity "output" is the model output. Its settings are in
example_settings.yaml beside it.
"""

import os
import sys

import tensorflow as tf

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_DIR = os.path.join(HERE, "..", "npu_compiler", "examples")


def build_graph_def():
    graph = tf.Graph()
    with graph.as_default():
        data = tf.compat.v1.placeholder(tf.float32, [1, 8, 8, 16], name="input")
        tf.identity(data, name="output")
    return graph.as_graph_def()


def main(argv):
    out_dir = argv[1] if len(argv) > 1 else DEFAULT_DIR
    os.makedirs(out_dir, exist_ok=True)
    tf.io.write_graph(build_graph_def(), out_dir, "example_model.pb", as_text=False)
    print(os.path.join(out_dir, "example_model.pb"))


if __name__ == "__main__":
    main(sys.argv)
