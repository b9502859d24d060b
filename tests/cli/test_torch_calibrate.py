"""npuc --calibrate on traced models as a new user calibrates them (a convolution stack, an
MLP, ResNet-like networks, the MobileNetV2-shaped network, recurrent models): 100 feature lines, one
sample a line, through the PyTorch driver's Q search; the YAML records of every operator,
and each output's Q covering the range torch's own run of the model reaches over the lines
(a recurrent model's state carried from line to line). The two-layer GRU calibrates by both
routes: as the GRU operator and decomposed (DECOMPOSE_GRU)."""
import warnings

import numpy as np
import pytest
import torch
import yaml

from npu_compiler.v150.torch_layers import _UNBUILT_NODE_KINDS

from . import test_torch_cnns as cnns
from .test_torch_conv_stack import ConvStack
from .test_torch_mlp_resnet import Mlp, ResNetLike, randomised

nn = torch.nn
LINES = 100
torch.set_num_threads(1)  # the reference runs: a pool of a thread per core only slows these small models


class ImageStack(nn.Module):
    """The convolution stack's image path: strided 3 x 3, depthwise and pointwise, transposed."""

    def __init__(self):
        super().__init__()
        stack = ConvStack()
        self.vgg, self.mobile, self.decoder = stack.vgg, stack.mobile, stack.decoder

    def forward(self, x):
        return self.decoder(self.mobile(self.vgg(x)))


class Recurrent(nn.Module):
    """A recurrent cell: the next state first, then an output read from it."""

    def __init__(self):
        super().__init__()
        self.inp, self.rec, self.out = nn.Linear(8, 16), nn.Linear(16, 16), nn.Linear(16, 4)

    def forward(self, x, h):
        h = torch.tanh(self.inp(x) + self.rec(h))
        return h, self.out(h)


class StatefulGru(nn.Module):
    """A two-layer GRU with a state input and a linear head, its next state returned first."""

    def __init__(self):
        super().__init__()
        self.gru = nn.GRU(8, 16, 2)
        self.head = nn.Linear(16, 4)

    def forward(self, x, h):
        y, hn = self.gru(x, h)
        return hn, self.head(y)


def needs(*kinds):
    missing = sorted(set(kinds) & set(_UNBUILT_NODE_KINDS))
    return pytest.mark.skipif(bool(missing), reason="waits for " + ", ".join(missing))


MODELS = {
    "conv_stack": (ImageStack, [("x", [1, 3, 32, 32])]),
    "mlp": (Mlp, [("x", [1, 32])]),
    "resnet64": (ResNetLike, [("x", [1, 3, 64, 64])]),
    "recurrent": (Recurrent, [("x", [1, 8]), ("h", [1, 16])]),
    "mobilenet_v2_shaped": (cnns.MobileNetV2Shaped, [("x", [1, 3, 64, 64])]),
    "resnet_flatten": (cnns.ResNetLike, [("x", [1, 3, 64, 64])]),
    "gru": (StatefulGru, [("x", [5, 1, 8]), ("h", [2, 1, 16])]),
    "gru_decomposed": (StatefulGru, [("x", [5, 1, 8]), ("h", [2, 1, 16])]),
}
ROUTES = {"gru_decomposed": needs("aten::split", "aten::cat")}


def torch_ranges(module, samples, inputs):
    """The largest magnitude of each output over the samples, the state fed back."""
    state = [torch.zeros(shape) for _, shape in inputs[1:]]
    most = None
    with torch.no_grad():
        for s in samples:
            outs = module(torch.from_numpy(s), *state)
            outs = outs if isinstance(outs, tuple) else (outs,)
            state = list(outs[:len(state)])
            now = [float(o.abs().max()) for o in outs]
            most = now if most is None else [max(a, b) for a, b in zip(most, now)]
    return most


@pytest.mark.parametrize("name", [pytest.param(n, marks=ROUTES.get(n, ())) for n in sorted(MODELS)])
def test_calibrates_over_100_lines_with_each_output_covered(npuc, tmp_path, name):
    cls, inputs = MODELS[name]
    torch.manual_seed(1)
    module = randomised(cls())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.trace(module, tuple(torch.randn(s) for _, s in inputs)).save(str(tmp_path / "m.pt"))
    shape = inputs[0][1]
    samples = np.random.RandomState(3).uniform(-2, 2, [LINES] + shape).astype(np.float32)
    (tmp_path / "feats.txt").write_text("".join("".join("%r," % float(v) for v in s.ravel()) + "\n" for s in samples))
    shapes = sum((["--input", "%s=%s" % (n, ",".join(map(str, s)))] for n, s in inputs), [])
    settings = []
    if name.endswith("_decomposed"):
        (tmp_path / "s.yaml").write_text("DECOMPOSE_GRU: true\n")
        settings = ["--settings", "s.yaml"]
    status, lines = npuc("--model", "m.pt", *shapes, *settings, "--calibrate", "feats.txt", "-o", "formats.yaml")
    assert status == 0, lines
    assert lines[-1] == "[INFO] wrote %s" % (tmp_path / "formats.yaml")
    assert any(line.startswith("Run layers: (0-") for line in lines)
    records = yaml.safe_load((tmp_path / "formats.yaml").read_text())
    assert all(list(r) == ["name", "Q", "max", "bits", "id", "op_type"] for r in records)
    assert len({r["id"] for r in records}) == len(records)
    outputs = {r["name"]: r for r in records if r["op_type"] == "Copy" and r["name"].startswith("output_")}
    ranges = torch_ranges(module, samples, inputs)
    assert len(outputs) == len(ranges)
    for k, most in enumerate(ranges):
        r = outputs["output_%d" % k]
        assert r["max"] == pytest.approx(most, rel=1e-5)
        assert most * 2.0 ** r["Q"] <= 2.0 ** 15, (r, most)
