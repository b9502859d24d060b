"""Values torch computes while compiling (a parameter's view, a scale computed from
buffers) read by commands that run on the device: the image lays each one out as its
reader reads it, and run on the emulator it computes what torch computes."""
import pytest
import torch

from tests.emulator.test_torch_models import FP16, compare

nn = torch.nn


class Combined(nn.Module):
    """`forward(self, x)` is `combine(self, x)`, with a parameter `p` of shape `p_shape`."""

    def __init__(self, combine, p_shape):
        super().__init__()
        self.p = nn.Parameter(torch.rand(*p_shape) + 0.5)  # away from 0: it may divide
        self.combine = combine

    def forward(self, x):
        return self.combine(self, x)


class FrozenBatchNorm(nn.Module):
    """The frozen batch norm of detection backbones: buffers folded into a scale and a shift
    while the model runs, behind a convolution."""

    def __init__(self, c=8):
        super().__init__()
        self.conv = nn.Conv2d(3, c, 3, padding=1)
        for name in ("weight", "bias", "running_mean", "running_var"):
            self.register_buffer(name, torch.rand(c) + 0.5)

    def forward(self, x):
        scale = self.weight * (self.running_var + 1e-5).rsqrt()
        shift = self.bias - self.running_mean * scale
        return torch.relu(self.conv(x) * scale.reshape(1, -1, 1, 1) + shift.reshape(1, -1, 1, 1))


class WrittenOutBatchNorm(nn.Module):
    """The batch norm without weight and bias written out, as the README gives it."""

    def __init__(self, c=8):
        super().__init__()
        self.conv = nn.Conv2d(3, c, 3, padding=1)
        self.register_buffer("mean", torch.rand(c))
        self.register_buffer("var", torch.rand(c) + 0.5)

    def forward(self, x):
        x = self.conv(x)
        return (x - self.mean.view(1, -1, 1, 1)) / torch.sqrt(self.var.view(1, -1, 1, 1) + 1e-5)


class TwoReaders(nn.Module):
    """One view of a parameter read by two arithmetic operators on tensors of two shapes,
    and by a third as the first operand."""

    def __init__(self):
        super().__init__()
        self.p = nn.Parameter(torch.rand(4) + 0.5)

    def forward(self, x):
        v = self.p.view(1, -1, 1, 1)
        y = x * v
        return y + v, v - y[:, :, :2, :3]


IMAGE = [(1, 4, 5, 6)]
CASES = {  # name: (module, input shapes)
    "view": (lambda: Combined(lambda s, x: x + s.p.view(1, 4, 1, 1), [4]), IMAGE),
    "reshape": (lambda: Combined(lambda s, x: x * s.p.reshape(1, -1, 1, 1), [4]), IMAGE),
    "indexed with None": (lambda: Combined(lambda s, x: x - s.p[None, :, None, None], [4]), IMAGE),
    "unsqueezed": (lambda: Combined(lambda s, x: x / s.p.unsqueeze(0).unsqueeze(-1).unsqueeze(-1), [4]), IMAGE),
    "first operand": (lambda: Combined(lambda s, x: s.p.view(1, 4, 1, 1) / x.abs().add(1.0), [4]), IMAGE),
    "abs plus one": (lambda: Combined(lambda s, x: x * (s.p.abs() + 1.0), [4, 1, 1]), IMAGE),
    "times two": (lambda: Combined(lambda s, x: x + s.p * 2.0, [4, 1, 1]), IMAGE),
    "over height and width": (lambda: Combined(lambda s, x: x + s.p.view(1, 1, 5, 6), [30]), IMAGE),
    "3-D": (lambda: Combined(lambda s, x: x + s.p.view(1, 5, 1), [5]), [(1, 5, 7)]),
    "2-D": (lambda: Combined(lambda s, x: x + s.p.view(6, 1), [6]), [(6, 7)]),
    "frozen batch norm": (FrozenBatchNorm, [(1, 3, 7, 6)]),
    "written-out batch norm": (WrittenOutBatchNorm, [(1, 3, 6, 6)]),
    "two readers": (TwoReaders, IMAGE),
}
RUNS = [(name, compress) for name in CASES for compress in (False, True)]


@pytest.mark.parametrize("name, compress", RUNS, ids=["%s%s" % (n, ", COMPRESS" if c else "") for n, c in RUNS])
def test_a_value_computed_while_compiling_is_read_as_broadcast(npuc, traced, name, compress):
    errors = compare(npuc, traced, *CASES[name], {"COMPRESS": compress})
    assert max(errors) < FP16, errors
