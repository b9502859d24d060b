"""`npuc --target d100` on a constant read inside a `tf.while_loop` (through the loop's
Enter of it) and outside the loop: a convolution or a matrix product in the body takes it as
its weight, which it writes into its own commands, while an element-wise operation outside
the loop, or the graph output, reads the constant's values from the image's data. Each image
runs on the emulator with strict memory (a read of memory nothing loaded or wrote is the
image's fault) and equals TensorFlow, or the compile refuses in one "[ERROR] " line naming a
node of the model; none prints "[BUG] "."""
import os
import subprocess
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools")))
from emulator import d100  # noqa: E402

BUILD = """
import sys
import numpy as np
import tensorflow as tf
tf.compat.v1.disable_eager_execution()
tf.compat.v1.disable_control_flow_v2()
inside, outside, out = sys.argv[1], sys.argv[2], sys.argv[3]
rng = np.random.RandomState(5)
half = lambda a: a.astype(np.float16).astype(np.float32)
g = tf.Graph()
with g.as_default():
    shape = [1, 1, 6, 6] if inside == "conv" else [6, 6]
    w = tf.constant(half(rng.uniform(-0.5, 0.5, shape)), name="shared")
    x = tf.compat.v1.placeholder(tf.float32, shape, name="x")
    h0 = tf.compat.v1.placeholder(tf.float32, [1, 8, 8, 6] if inside == "conv" else [1, 6], name="h0")
    def step(h):
        read = tf.nn.conv2d(h, w, 1, "SAME") if inside == "conv" else tf.matmul(h, w)
        return tf.tanh(read * 0.5 + h * 0.5)
    _, h = tf.compat.v1.while_loop(lambda i, h: i < 3, lambda i, h: (i + 1, step(h)), [tf.constant(0), h0])
    tf.identity(h, name="out0")
    if outside == "output":
        tf.identity(w, name="out1")
    else:
        tf.identity({"minimum": tf.minimum, "add": tf.add, "mul": tf.multiply}[outside](x * 2.0, w), name="out1")
    feeds = {"x": half(rng.uniform(-1, 1, shape)), "h0": half(rng.uniform(-1, 1, h0.shape.as_list()))}
    with tf.compat.v1.Session() as session:
        want = session.run(["out0:0", "out1:0"], {k + ":0": v for k, v in feeds.items()})
open(out + ".pb", "wb").write(g.as_graph_def().SerializeToString())
np.savez(out + ".npz", want0=want[0], want1=want[1], **feeds)
"""

CASES = [("conv", "minimum"), ("conv", "add"), ("conv", "output"), ("matmul", "mul"), ("matmul", "output")]
NAMES = ("shared", "x", "h0", "out0", "out1", "Minimum", "Add", "Mul", "MatMul")


@pytest.fixture(autouse=True)
def strict_memory(monkeypatch):
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")


@pytest.mark.parametrize("nre", [True, False], ids=["NRE", "MPW"])
@pytest.mark.parametrize("inside, outside", CASES, ids=lambda c: str(c))
def test_a_constant_read_inside_a_loop_and_outside_it_runs_as_tensorflow_computes_it(npuc, tmp_path, config,
                                                                                     inside, outside, nre):
    from npu_compiler.d100.config import Config
    out = str(tmp_path / "model")
    done = subprocess.run([sys.executable, "-c", BUILD, inside, outside, out], capture_output=True, text=True,
                          timeout=300, cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr[-3000:]
    saved = np.load(out + ".npz")
    feeds = {k: saved[k] for k in ("x", "h0")}
    Config.NRE = nre
    inputs = [a for name, v in feeds.items() for a in ("--input", name + "=" + ",".join(map(str, v.shape)))
              if outside != "output" or name == "h0"]
    status, lines = npuc("--model", out + ".pb", *inputs, "--output", "out0", "--output", "out1", "--target", "d100",
                         "-o", "m.c")
    assert not any("[BUG]" in line for line in lines), lines
    if status != 0:
        errors = [line for line in lines if line.startswith("[ERROR] ")]
        assert len(errors) == 1 and any(name in errors[0] for name in NAMES), lines
        return
    got = d100.run(str(tmp_path / "m.c"), feeds)
    for k in range(2):
        want = saved["want%d" % k]
        np.testing.assert_allclose(np.asarray(got["out%d" % k]).reshape(want.shape), want, rtol=2e-2, atol=2e-2)
