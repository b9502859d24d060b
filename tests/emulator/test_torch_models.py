"""Small traced torch models compiled by npuc (the PyTorch path), their images run on the
emulator and compared with torch's own results (fp16 data: about 1e-2 relative)."""

import numpy as np
import pytest
import torch

import emulator
from tests.emulator.conftest import relative_error

nn = torch.nn
FP16 = 1e-2


class ConvChain(nn.Module):
    """Convolution, batch norm, activations, pools and a depthwise convolution."""

    def __init__(self):
        super().__init__()
        self.f = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU(), nn.MaxPool2d(2),
                               nn.Conv2d(8, 8, 3, groups=8), nn.Sigmoid(), nn.AvgPool2d(2),
                               nn.Conv2d(8, 4, 1, bias=False), nn.Tanh())

    def forward(self, x):
        return self.f(x)


class Signal(nn.Module):
    """Conv1d: plain with padding, depthwise, strided."""

    def __init__(self):
        super().__init__()
        self.c = nn.Sequential(nn.Conv1d(3, 8, 3, padding=1), nn.ReLU(), nn.Conv1d(8, 8, 5, groups=8),
                               nn.Conv1d(8, 4, 4, stride=4))

    def forward(self, t):
        return self.c(t)


class Decoder(nn.Module):
    """Transposed convolutions (copies that spread the input, then a conv2d)."""

    def __init__(self):
        super().__init__()
        self.d = nn.Sequential(nn.ConvTranspose2d(4, 3, 3, stride=2, padding=1, output_padding=1), nn.ReLU(),
                               nn.ConvTranspose2d(3, 2, 4, stride=2, padding=1, output_padding=1))

    def forward(self, x):
        return self.d(x)


class Views(nn.Module):
    """A permute, cat and slice, a product with a parameter read twice, a reduction."""

    def __init__(self):
        super().__init__()
        self.w = nn.Parameter(torch.randn(7, 4))

    def forward(self, a):
        b = a.permute(0, 2, 1)
        c = torch.cat([b, b * 2 + 1], 1)[:, 1:5]
        return torch.matmul(a, self.w).tanh(), c.sum(-1), torch.matmul(torch.exp(a * 0.5), self.w)


class Rows(nn.Module):
    """A bias-free linear layer over many rows of 2-D data."""

    def __init__(self, k, n):
        super().__init__()
        self.l = nn.Linear(k, n, bias=False)

    def forward(self, x):
        return torch.relu(self.l(x))


class Containers(nn.Module):
    """ModuleList and ModuleDict members, a cat and slice of channels, a mean over the plane,
    a view and permute."""

    def __init__(self):
        super().__init__()
        self.convs = nn.ModuleList([nn.Conv2d(4, 4, 1), nn.Conv2d(4, 4, 3, padding=1)])
        self.acts = nn.ModuleDict({"a": nn.ReLU(), "b": nn.Sigmoid()})

    def forward(self, x):
        y = self.acts["a"](self.convs[0](x))
        z = self.acts["b"](self.convs[1](y))
        return torch.cat([y, z], 1)[:, 2:6], (y * z).mean([2, 3]), x.view(1, 4, -1).permute(0, 2, 1)[:, 1:]


class ParameterTwice(nn.Module):
    """One parameter read by two products."""

    def __init__(self):
        super().__init__()
        self.w = nn.Parameter(torch.randn(5, 5) * 0.3)

    def forward(self, x):
        return torch.matmul(torch.matmul(x, self.w), self.w) - 1.5, x.sum(1)


class Product(nn.Module):
    """A product of two run-time inputs."""

    def forward(self, a, b):
        return torch.matmul(a, b)


class Parts(nn.Module):
    """narrow (a negative start), chunk (even pieces, and fewer and shorter pieces than asked:
    5 columns in 4 chunks are 2, 2 and 1) and t of run-time data."""

    def forward(self, x):
        b, c, d = x.chunk(3, 1)
        e = x.chunk(4, 2)
        return x.narrow(2, -3, 2) * 2, b + c * d, e[2] - e[0][:, :, :1], x[0].t() * 3


class Gru(nn.Module):
    def __init__(self, inputs=6, hidden=5, layers=1, batch_first=True):
        super().__init__()
        self.g = nn.GRU(inputs, hidden, num_layers=layers, batch_first=batch_first)

    def forward(self, x, h):
        return self.g(x, h)


CASES = {
    "conv_chain": (ConvChain, [(1, 3, 16, 16)]),
    "conv_chain_batch_2": (ConvChain, [(2, 3, 16, 16)]),
    "conv1d": (Signal, [(1, 3, 32)]),
    "deconv": (Decoder, [(1, 4, 5, 5)]),
    "views": (Views, [(1, 3, 7)]),
    "containers": (Containers, [(1, 4, 5, 5)]),
    "parts": (Parts, [(1, 6, 5)]),
    "parameter_twice": (ParameterTwice, [(3, 5)]),
    "rows_1": (lambda: Rows(20, 70), [(1, 20)]),
    "rows_300": (lambda: Rows(20, 70), [(300, 20)]),
    "rows_1024": (lambda: Rows(20, 70), [(1024, 20)]),
    "rows_3d": (lambda: Rows(20, 70), [(4, 64, 20)]),
    "product": (Product, [(5, 7), (7, 4)]),
    "gru": (Gru, [(1, 4, 6), (1, 1, 5)]),
    "gru_wide": (lambda: Gru(6, 70), [(1, 3, 6), (1, 1, 70)]),               # gates of two column tiles
    "gru_two_layers": (lambda: Gru(80, 5, 2, False), [(3, 1, 80), (2, 1, 5)]),  # inputs of two row tiles
}


def compare(npuc, traced, module, shapes, settings=None):
    torch.manual_seed(0)
    module = module()
    xs = [torch.randn(s) for s in shapes]
    path, names, want = traced(module, *xs)
    got = emulator.run(npuc(path, "v120", names, None, settings), {n: x.numpy() for n, x in zip(names, xs)})
    assert len(got) == len(want)
    return [relative_error(g, w) for g, w in zip(got.values(), want)]


@pytest.mark.parametrize("case", list(CASES))
def test_torch_model_matches_torch(npuc, traced, case):
    errors = compare(npuc, traced, *CASES[case])
    assert max(errors) < FP16, errors


class Linear(nn.Module):
    def __init__(self):
        super().__init__()
        self.l = nn.Linear(8, 6)

    def forward(self, x):
        return self.l(x)


class GruOwnState(nn.Module):
    def __init__(self):
        super().__init__()
        self.g = nn.GRU(6, 5, batch_first=True)

    def forward(self, x):
        return self.g(x)


# Constants the op commands read where they lie (a Linear's bias after its product, the
# decomposed GRU's ones, the GRU's zero initial state, PReLU's slopes): the image holds them.
@pytest.mark.parametrize("module, shapes, settings", [
    (Linear, [(1, 8)], None),
    (Gru, [(1, 4, 6), (1, 1, 5)], {"DECOMPOSE_GRU": True}),
    (GruOwnState, [(1, 4, 6)], None),
    (lambda: nn.PReLU(4), [(1, 4, 5, 5)], None),
], ids=["linear_bias", "decomposed_gru", "gru_own_state", "prelu_slopes"])
def test_torch_constants_of_the_op_commands(npuc, traced, module, shapes, settings):
    errors = compare(npuc, traced, module, shapes, settings)
    assert max(errors) < FP16, errors


@pytest.mark.parametrize("layout", ["model", "image"])
def test_channels_last_input(npuc, traced, layout):
    """With CHANNEL_LAST_INPUTS the image takes the input channels last; given in the
    model's own [N, C, H, W] or as the image declares it, the result is torch's."""
    torch.manual_seed(0)
    module = nn.Sequential(nn.Conv2d(3, 4, 3, padding=1), nn.ReLU())
    x = torch.randn(1, 3, 6, 5)
    path, names, (want,) = traced(module, x)
    image = npuc(path, "v120", names, None, {"CHANNEL_LAST_INPUTS": ["input"]})
    feed = x.numpy() if layout == "model" else np.ascontiguousarray(x.numpy().transpose(0, 2, 3, 1))
    (got,) = emulator.run(image, {0: feed}).values()
    assert relative_error(got, want) < FP16


class GruWeightShared(nn.Module):
    """A GRU whose parameter another operator reads too: a Linear's product with the GRU's
    input-hidden weight, or the hidden-hidden weight as an element-wise operand, before or
    after the GRU in the graph."""

    def __init__(self, reader, first, bias=True):
        super().__init__()
        self.g = nn.GRU(6, 5, batch_first=True, bias=bias)
        self.reader, self.first = reader, first

    def other(self, r):
        if self.reader == "linear":
            return nn.functional.linear(r, self.g.weight_ih_l0)
        if self.reader == "both":
            return nn.functional.linear(r[:, :6], self.g.weight_ih_l0), self.g.weight_hh_l0 * r[:, :5]
        if self.reader == "two_muls":
            return self.g.weight_ih_l0 * r, self.g.weight_hh_l0 * r[:, :5]
        return self.g.weight_hh_l0 * r

    def forward(self, x, r):
        if self.first:
            o = self.other(r)
            y, _ = self.g(x)
        else:
            y, _ = self.g(x)
            o = self.other(r)
        return (y, *o) if isinstance(o, tuple) else (y, o)


@pytest.mark.parametrize("reader, first, bias, rows", [
    ("linear", True, True, (2, 6)),
    ("linear", False, True, (2, 6)),
    ("linear", True, False, (2, 6)),   # without a bias: the key of the GRU's stream
    ("linear", False, False, (2, 6)),
    ("mul", True, True, (15, 5)),
    ("mul", False, True, (15, 5)),
    ("both", True, True, (15, 6)),
    ("both", False, True, (15, 6)),
], ids=lambda v: str(v))
@pytest.mark.parametrize("settings", [None, {"DECOMPOSE_GRU": True}], ids=["gru", "decomposed"])
def test_torch_gru_weight_read_by_another_operator(npuc, traced, reader, first, bias, rows, settings):
    errors = compare(npuc, traced, lambda: GruWeightShared(reader, first, bias), [(1, 4, 6), rows], settings)
    assert max(errors) < FP16, errors


@pytest.mark.parametrize("first", [True, False], ids=["read before", "read after"])
@pytest.mark.parametrize("settings", [None, {"DECOMPOSE_GRU": True}], ids=["gru", "decomposed"])
def test_torch_gru_of_two_weights_held_by_other_readers(npuc, traced, first, settings):
    """Both weights of a layer read as they lie by element-wise operators, before or after the
    GRU: the GRU holds a copy of each in its read-only data, one behind the other, and
    computes torch's result."""
    errors = compare(npuc, traced, lambda: GruWeightShared("two_muls", first), [(1, 4, 6), (15, 6)], settings)
    assert max(errors) < FP16, errors
