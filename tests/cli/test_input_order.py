"""A v120 or d180 image takes its inputs in the order their nodes stand in the model file,
whatever the order of --input; the compile's report names them in that order, and an image
fed in it computes what TensorFlow computes."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "tools")))
from emulator import run  # noqa: E402

ORDER_LINE = "[INFO] the image takes its inputs in this order: "


def write_model(tf, path, reverse):
    """out0 = a - 2 b over two inputs of [1, 4], its nodes as built or in reverse order."""
    graph = tf.Graph()
    with graph.as_default():
        a = tf.placeholder(tf.float32, [1, 4], name="a")
        b = tf.placeholder(tf.float32, [1, 4], name="b")
        tf.identity(a - 2.0 * b, name="out0")
    graph_def = graph.as_graph_def()
    if reverse:
        nodes = list(graph_def.node)[::-1]
        del graph_def.node[:]
        graph_def.node.extend(nodes)
    path.write_bytes(graph_def.SerializeToString())
    return graph


@pytest.mark.parametrize("target", ["d180", "v120"])
@pytest.mark.parametrize("reverse, order", [(False, ["a", "b"]), (True, ["b", "a"])])
def test_the_report_names_the_inputs_in_the_order_the_image_takes_them(npuc, tf, tmp_path, target, reverse, order):
    graph = write_model(tf, tmp_path / "m.pb", reverse)
    # --input in the other order than the file's, where the file lists a first
    status, lines = npuc("--model", tmp_path / "m.pb", "--input", "b=1,4", "--input", "a=1,4", "--output", "out0",
                         "--target", target, "-o", tmp_path / "m.bin")
    assert status == 0, lines
    named = [line[len(ORDER_LINE):].split(", ") for line in lines if line.startswith(ORDER_LINE)]
    assert named == [order]
    values = {"a": np.array([[1, 2, 3, 4]], np.float32), "b": np.array([[10, 20, 30, 40]], np.float32)}
    with tf.Session(graph=graph) as session:
        want = session.run("out0:0", {"a:0": values["a"], "b:0": values["b"]})
    got = run(str(tmp_path / "m.bin"), {k: values[name] for k, name in enumerate(order)})[0]
    np.testing.assert_allclose(np.ravel(got)[:4], want.ravel(), rtol=1e-3)
