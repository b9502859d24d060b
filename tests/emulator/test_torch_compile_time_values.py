"""Values torch computes while compiling (a parameter's view, a scale computed from
buffers, a slice of a weight) read by commands that run on the device: the image lays each
one out as its reader reads it (broadcast, or as a product's constant weight), and run on
the emulator it computes what torch computes."""
import pytest
import torch
import torch.nn.functional as F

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
    """The batch norm without weight and bias written out, as the README gives it, on
    [N, C, H, W] behind a convolution, [N, C, L] behind a Conv1d or [N, C] behind a linear
    layer (`rank`)."""

    def __init__(self, rank=4, c=8):
        super().__init__()
        self.layer = {4: nn.Conv2d(3, c, 3, padding=1), 3: nn.Conv1d(3, c, 3, padding=1), 2: nn.Linear(3, c)}[rank]
        self.register_buffer("mean", torch.rand(c))
        self.register_buffer("var", torch.rand(c) + 0.5)
        self.view = (1, -1) + (1,) * (rank - 2)

    def forward(self, x):
        x = self.layer(x)
        return (x - self.mean.view(*self.view)) / torch.sqrt(self.var.view(*self.view) + 1e-5)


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
    # a [C] parameter viewed as [C, 1, 1] against [1, C, H, W] or [C, H, W] data
    "viewed as [C, 1, 1]": (lambda: Combined(lambda s, x: x * s.p.view(-1, 1, 1) + s.p.view(-1, 1, 1), [4]), IMAGE),
    "viewed as [C, 1, 1], 3-D": (lambda: Combined(lambda s, x: s.p.view(-1, 1, 1) - x, [4]), [(4, 5, 6)]),
    "over height and width": (lambda: Combined(lambda s, x: x + s.p.view(1, 1, 5, 6), [30]), IMAGE),
    "3-D": (lambda: Combined(lambda s, x: x + s.p.view(1, 5, 1), [5]), [(1, 5, 7)]),
    "2-D": (lambda: Combined(lambda s, x: x + s.p.view(6, 1), [6]), [(6, 7)]),
    "frozen batch norm": (FrozenBatchNorm, [(1, 3, 7, 6)]),
    "written-out batch norm": (WrittenOutBatchNorm, [(1, 3, 6, 6)]),
    "written-out batch norm, 3-D": (lambda: WrittenOutBatchNorm(3), [(1, 3, 10)]),
    "written-out batch norm, 2-D": (lambda: WrittenOutBatchNorm(2), [(5, 3)]),
    "two readers": (TwoReaders, IMAGE),
    # a model constant several operators read, each broadcasting it to a shape of its own
    "one number over two shapes": (lambda: Combined(lambda s, x: ((x * 2).reshape(3, 4) * 2)[0:2] * 2, [1]),
                                   [(1, 3, 4)]),
    "one parameter over two shapes": (lambda: Combined(lambda s, x: (x * s.p, x.reshape(4, 5) - s.p), [4, 1]),
                                      [(1, 4, 5)]),
    "a parameter broadcast and multiplied by": (lambda: Combined(lambda s, x: (x * s.p, x[0] @ s.p), [5, 1]),
                                                [(1, 5, 5)]),
}
RUNS = [(name, compress) for name in CASES for compress in (False, True)]


@pytest.mark.parametrize("name, compress", RUNS, ids=["%s%s" % (n, ", COMPRESS" if c else "") for n, c in RUNS])
def test_a_value_computed_while_compiling_is_read_as_broadcast(npuc, traced, name, compress):
    errors = compare(npuc, traced, *CASES[name], {"COMPRESS": compress})
    assert max(errors) < FP16, errors


class SlicedWeights(nn.Module):
    """`forward(self, x)` is `product(self, x)`: products and convolutions whose weights are
    slices of parameters and buffers, or values computed from such slices."""

    def __init__(self, product):
        super().__init__()
        self.w = nn.Parameter(torch.randn(32, 32) / 6)
        self.w2 = nn.Parameter(torch.randn(32, 32) / 6)
        self.register_buffer("buf", torch.randn(32, 32) / 6)
        self.fc = nn.Linear(32, 32)
        self.conv = nn.Conv2d(3, 8, 3, padding=1)
        self.product = product

    def forward(self, x):
        return self.product(self, x)


ROWS = [(3, 32)]
SLICED = {  # name: (product, input shapes)
    "x @ w[:, :16]": (lambda s, x: x @ s.w[:, :16], ROWS),
    "two halves": (lambda s, x: x @ s.w[:, :16] + x @ s.w[:, 16:], ROWS),
    "a linear layer's rows": (lambda s, x: F.linear(x, s.fc.weight[:16], s.fc.bias[:16]), ROWS),
    "a buffer's columns": (lambda s, x: x @ s.buf[:, :16], ROWS),
    "a slice times 1": (lambda s, x: x @ (s.w[:, :16] * 1.0), ROWS),
    "a join of slices": (lambda s, x: x @ torch.cat([s.w[:, :8], s.w2[:, :8]], 1), ROWS),
    "one slice read twice": (lambda s, x: (x @ s.w[:, :16]) * (x.tanh() @ s.w[:, :16]), ROWS),
    "4-D data": (lambda s, x: x @ s.w[:, :16], [(1, 2, 3, 32)]),
    "a convolution's output channels": (lambda s, x: F.conv2d(x, s.conv.weight[:4], s.conv.bias[:4], padding=1),
                                        [(1, 3, 6, 6)]),
}
SLICED_RUNS = [(name, compress) for name in SLICED for compress in (False, True)]


@pytest.mark.parametrize("name, compress", SLICED_RUNS,
                         ids=["%s%s" % (n, ", COMPRESS" if c else "") for n, c in SLICED_RUNS])
def test_a_weight_sliced_from_a_parameter_is_read_as_a_constant(npuc, traced, name, compress):
    product, shapes = SLICED[name]
    errors = compare(npuc, traced, lambda: SlicedWeights(product), shapes, {"COMPRESS": compress})
    assert max(errors) < FP16, errors
