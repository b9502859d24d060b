"""Values known while compiling, read where torch reads them: a PReLU of a parameter that
an earlier node scales (its data folded while compiling, in float32 as torch computes it),
a number the trace holds once for an upsample's scale and for `c - x` (the subtraction
reads it as a one-value tensor, the upsample as its scale), and a slice of a parameter that
steps by more than 1 (the constant torch gives for it, read by a convolution, a linear
layer or an element-wise operator), and a linear layer or batch norm whose data is a slice
of a parameter (read where its values lie, by its key), and a one-channel or transposed
convolution of a parameter or of its slice (computed while compiling, no command). npuc's image, run on the
emulator with strict memory, computes torch's result, and no line is a "[BUG] "."""
import numpy as np
import pytest
import torch

from tests.torch.torch_driver.emulated import compiled_like_torch, fp16_parameters

nn = torch.nn
F = torch.nn.functional


class _Model(nn.Module):
    def __init__(self, fn, size=(2, 6), **modules):
        super().__init__()
        self.p = nn.Parameter(torch.zeros(*size))
        for name, module in modules.items():
            setattr(self, name, module)
        self.fn = fn

    def forward(self, x):
        return self.fn(self, x)


# name: (the model, its input shape)
CASES = {
    "PReLU of a parameter times a number": (lambda: _Model(lambda m, x: (m.a(m.p * 3.0), torch.relu(x)),
                                                           a=nn.PReLU(6)), [2, 6]),
    "PReLU of a parameter times a float64 number": (lambda: _Model(lambda m, x: (m.a(m.p * np.float64(0.5)),
                                                                                 x * 2.0), a=nn.PReLU()), [1, 6]),
    "c - x, c an upsample's scale": (lambda: _Model(lambda m, x: (F.interpolate(x, scale_factor=3.0), 3.0 - x)),
                                     [1, 2, 3, 3]),
    "c - a parameter's slice, c an upsample's scale": (lambda: _Model(lambda m, x: (
        F.interpolate(x, scale_factor=2.0), 2.0 - m.p.reshape(-1)[1:9].reshape(1, 2, 2, 2), 2.0 - x)),
        [1, 2, 3, 3]),
    "a convolution's weight, every other value of a parameter the model returns": (lambda: _Model(
        lambda m, x: (m.c._conv_forward(x, m.p.reshape(-1)[1::2].reshape(4, 2, 3, 3), m.c.bias), m.p[0]),
        size=(2, 72), c=nn.Conv2d(2, 4, 3)), [1, 2, 5, 5]),
    "a linear layer's weight, every third row of a parameter": (lambda: _Model(
        lambda m, x: F.linear(x, m.p[::3], m.f.bias) + m.p[1, :6], size=(18, 6), f=nn.Linear(6, 6)), [2, 6]),
    "every other value of a parameter as an operand": (lambda: _Model(
        lambda m, x: x * m.p.reshape(-1)[::2].reshape(1, 6), size=(2, 6)), [3, 6]),
    "a linear layer of the data and of a parameter's slice": (lambda: _Model(
        lambda m, x: m.f(x) + m.f(m.p.reshape(-1)[1:5].reshape(1, 4)), f=nn.Linear(4, 8)), [1, 4]),
    "a batch norm of a parameter's slice": (lambda: _Model(
        lambda m, x: (m.b(m.p.reshape(-1)[3:59].reshape(1, 1, 8, 7)), torch.relu(x)), size=(2, 30),
        b=nn.BatchNorm2d(1)), [1, 4]),
    "a one-channel convolution of every other value of a parameter a GRU and an upsample read": (lambda: _Model(
        lambda m, x: (torch._VF.gru(x, torch.zeros(1, 1, 2), [m.g.weight_ih_l0, m.g.weight_hh_l0, m.g.bias_ih_l0,
                                                            m.p.reshape(-1)[83:89]], True, 1, 0., False, False,
                                    True)[0],
                      m.c(m.p.reshape(-1)[119:158:2].reshape(1, 1, 4, 5)), F.interpolate(m.p, scale_factor=2.0)),
        size=(1, 6, 6, 6), g=nn.GRU(3, 2, batch_first=True), c=nn.Conv2d(1, 1, 1, bias=False)), [1, 2, 3]),
    "a one-channel convolution of a parameter": (lambda: _Model(
        lambda m, x: (m.c(m.p), torch.relu(x)), size=(1, 1, 4, 5), c=nn.Conv2d(1, 1, 3)), [1, 4]),
    "a one-channel transposed convolution of a parameter": (lambda: _Model(
        lambda m, x: (m.c(m.p), torch.relu(x)), size=(1, 1, 3, 3), c=nn.ConvTranspose2d(1, 1, 2, stride=2, output_padding=1)), [1, 4]),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_a_value_known_while_compiling_is_read_as_torch_reads_it(npuc, tmp_path, monkeypatch, name):
    make, shape = CASES[name]
    x = torch.tensor(np.random.RandomState(1).uniform(-1, 1, size=shape)).float().half().float()
    compiled_like_torch(npuc, tmp_path, monkeypatch, fp16_parameters(make()), x)
