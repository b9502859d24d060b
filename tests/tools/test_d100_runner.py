"""tools/emulator/d100.py: a d100 image (its C form) run on the first generation's command
emulator, its inputs and outputs placed as the C form declares them, against TensorFlow's
values; the moves the MCU runs (Split, Transpose in its batched and general forms,
ReverseV2) among them."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "tools")))
from emulator import d100  # noqa: E402

MODELS = {
    # name: the outputs of x [2, 3, 4] (and y [2, 3, 4])
    "split": lambda tf, x, y: list(tf.split(x * 2.0, 2, axis=2)) + [tf.split(x, 3, axis=1)[2]],
    "transposes": lambda tf, x, y: [tf.transpose(x + 1.0, [2, 0, 1]), tf.transpose(x * 3.0, [2, 1, 0]),
                                    tf.transpose(x - y, [1, 0, 2])],
    "reverse": lambda tf, x, y: [tf.reverse(x, [1]), tf.reverse(x - y, [2])],
}


@pytest.mark.parametrize("name", sorted(MODELS))
def test_an_image_runs_as_tensorflow_computes_it(npuc, tf, tmp_path, config, monkeypatch, name):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    rng = np.random.RandomState(3)
    feeds = {n: rng.uniform(-2, 2, [2, 3, 4]).astype(np.float16).astype(np.float32) for n in ("x", "y")}
    graph = tf.Graph()
    with graph.as_default():
        x, y = (tf.placeholder(tf.float32, [2, 3, 4], name=n) for n in ("x", "y"))
        outputs = [tf.identity(t, name="out%d" % k) for k, t in enumerate(MODELS[name](tf, x, y))]
        with tf.Session(graph=graph) as session:
            wants = session.run(outputs, {x: feeds["x"], y: feeds["y"]})
    (tmp_path / "m.pb").write_bytes(graph.as_graph_def().SerializeToString())
    named = [a for k in range(len(outputs)) for a in ("--output", "out%d" % k)]
    status, lines = npuc("--model", tmp_path / "m.pb", "--input", "x=2,3,4", "--input", "y=2,3,4", *named,
                         "--target", "d100", "-o", "m.c")
    assert status == 0, lines
    got = d100.run(str(tmp_path / "m.c"), feeds)
    assert list(got) == ["out%d" % k for k in range(len(wants))]
    for k, want in enumerate(wants):
        np.testing.assert_allclose(got["out%d" % k], want, rtol=1e-2, atol=1e-2)  # fp16 data


def test_inputs_go_by_name_or_position(npuc, tf, tmp_path, config):
    graph = tf.Graph()
    with graph.as_default():
        a, b = (tf.placeholder(tf.float32, [1, 6], name=n) for n in ("a", "b"))
        tf.identity(a * 2.0 - b, name="out")
    (tmp_path / "m.pb").write_bytes(graph.as_graph_def().SerializeToString())
    status, lines = npuc("--model", tmp_path / "m.pb", "--input", "a=1,6", "--input", "b=1,6", "--output", "out",
                         "--target", "d100", "-o", "m.c")
    assert status == 0, lines
    first, second = np.float32([[1, 2, 3, 4, 5, 6]]), np.float32([[0.5] * 6])
    want = first * 2 - second
    for feeds in ({"a": first, "b": second}, {0: first, 1: second}, {"a": first, 1: second}):
        np.testing.assert_allclose(d100.run(str(tmp_path), feeds)["out"], want, rtol=1e-3)
    # a run that reaches its limit ends as the emulator package's runs do
    with pytest.raises(d100.CommandLimit):
        d100.run(str(tmp_path / "m.c"), {"a": first, "b": second}, limit=1)
