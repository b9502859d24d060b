"""A one-element slice or select of a constant read as an arithmetic operator's scalar
operand: its value is the constant's at the view's offset, known while compiling, so the
operator's command holds it. The constant is a parameter of its own or one a layout reader
(a convolution, a linear layer) also reads; the scalar is either operand of Add, Sub, Mul
and Div. npuc's image, run on the emulator with strict memory, computes torch's result."""
import numpy as np
import pytest
import torch

from tests.torch.torch_driver.emulated import compiled_like_torch, fp16_parameters

nn = torch.nn


class Scalar(nn.Module):
    """x[:, :1] combined with one value of a constant read through a view of it."""

    def __init__(self, fn):
        super().__init__()
        self.q = nn.Parameter(torch.zeros(4))
        self.c = nn.Conv2d(2, 3, 1)
        self.fc = nn.Linear(3, 4)
        self.fn = fn

    def forward(self, x):
        return self.fn(self, x)


def _sliced(s):
    return s.q.view(1, 4)[:, 1:2]


# name: the model's result from the module s and its input x ([3, 4])
FORMS = {
    "slice, sum": lambda s, x: x[:, :1] + _sliced(s),
    "slice, difference": lambda s, x: x[:, :1] - _sliced(s),
    "slice, reversed difference": lambda s, x: _sliced(s) - x[:, :1],
    "slice, product": lambda s, x: x[:, :1] * _sliced(s),
    "slice, quotient": lambda s, x: x[:, :1] / _sliced(s),
    "slice, reversed quotient": lambda s, x: _sliced(s) / (x[:, :1] + 2),
    "select, sum over all": lambda s, x: x + s.q[2],
    "select of a view, product": lambda s, x: x * s.q.view(2, 2)[1][0],
    "a linear weight's value": lambda s, x: (s.fc(x[:, :3]), x[:, 1:2] * s.fc.weight.view(1, 12)[:, 7:8]),
    "a linear bias's value, reversed": lambda s, x: (s.fc(x[:, :3]), s.fc.bias.view(1, 4)[:, 3:] - x),
    "a convolution weight's value": lambda s, x: (s.c(x.view(1, 2, 2, 3)),
                                                  x * s.c.weight.view(1, 6)[:, 4:5]),
}


@pytest.mark.parametrize("form", sorted(FORMS))
def test_a_constants_one_value_viewed_as_a_scalar_operand_computes_torchs_result(npuc, tmp_path, monkeypatch, form):
    module = fp16_parameters(Scalar(FORMS[form]))
    x = torch.tensor(np.random.RandomState(1).uniform(-1, 1, size=(3, 4))).float().half().float()
    compiled_like_torch(npuc, tmp_path, monkeypatch, module, x)
