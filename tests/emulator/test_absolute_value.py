"""Abs over the whole fp16 range on every target: the image's result set beside
TensorFlow's and torch's own, element for element (|x| of an fp16 value is an fp16 value,
so equal means equal). Values past 256 (whose square overflows fp16) and below 2^-12
(whose square vanishes) are where a square-root form goes wrong."""
import numpy as np
import pytest
import torch

import emulator
import emulator.d100 as emulator_d100

VALUES = np.array([0.0, -0.0, 300.0, -300.0, 60000.0, -60000.0, 65504.0, -65504.0, 256.0, -257.0, 1000.5, -4096.0,
                   2.0 ** -24, -(2.0 ** -24), 3 * 2.0 ** -20, -(2.0 ** -17), 2.0 ** -14, -0.5, 1.25, np.inf, -np.inf], np.float32)
SHAPE = (1, 3, 4, 7)
X = np.resize(VALUES, SHAPE).astype(np.float32)
assert np.array_equal(X.astype(np.float16).astype(np.float32), X)  # every value is an fp16 value

# (target, settings): the first generation both on its processor and by its fitted series
TARGETS = [("v120", None), ("d180", None), ("d100", None), ("d100", {"ACT_FUNC_USE_NPU": True})]


def assert_equal_values(got, want):
    got = np.asarray(got, np.float32).reshape(want.shape)
    wrong = got != want
    assert not wrong.any(), list(zip(X.reshape(want.shape)[wrong], got[wrong], want[wrong]))


@pytest.mark.parametrize("target, settings", TARGETS)
def test_tensorflow_abs_is_exact_over_fp16(npuc, tf_graph, target, settings):
    """Abs of a model input, and of a tensor computed on the NPU (the input negated), both outputs."""
    def build(tf):
        x = tf.placeholder(tf.float32, SHAPE, name="x")
        tf.abs(x, name="a")
        tf.abs(tf.negative(x), name="b")
    path, reference = tf_graph(build)
    image = npuc(path, target, {"x": SHAPE}, ["a", "b"], settings)
    got = (emulator_d100 if target == "d100" else emulator).run(image, {"x": X})
    for name, want in zip(["a", "b"], reference({"x": X}, ["a", "b"])):
        assert want.max() == np.inf and want[X == -60000.0].min() == 60000.0
        assert_equal_values(got[name], want)


class TorchAbs(torch.nn.Module):
    def forward(self, x):
        return torch.abs(x), (-x).abs()


def test_torch_abs_is_exact_over_fp16(npuc, traced):
    path, names, want = traced(TorchAbs(), torch.from_numpy(X))
    got = emulator.run(npuc(path, "v120", names), {"x": X})
    assert len(got) == len(want) == 2
    for g, w in zip(got.values(), want):
        assert_equal_values(g, w)
