"""Values known while compiling, read where torch reads them: a PReLU of a parameter that
an earlier node scales (its data folded while compiling, in float32 as torch computes it),
and a number the trace holds once for an upsample's scale and for `c - x` (the subtraction
reads it as a one-value tensor, the upsample as its scale). npuc's image, run on the
emulator with strict memory, computes torch's result, and no line is a "[BUG] "."""
import numpy as np
import pytest
import torch

from tests.torch.torch_driver.emulated import compiled_like_torch

nn = torch.nn
F = torch.nn.functional


class _Model(nn.Module):
    def __init__(self, fn, **modules):
        super().__init__()
        self.p = nn.Parameter(torch.zeros(2, 6))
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
}


def _prepared(module):
    g = np.random.RandomState(0)
    with torch.no_grad():
        for _, p in module.named_parameters():
            p.copy_(torch.tensor(g.uniform(-0.5, 0.5, size=tuple(p.shape))).float().half().float())
    return module.eval()


@pytest.mark.parametrize("name", sorted(CASES))
def test_a_value_known_while_compiling_is_read_as_torch_reads_it(npuc, tmp_path, monkeypatch, name):
    make, shape = CASES[name]
    x = torch.tensor(np.random.RandomState(1).uniform(-1, 1, size=shape)).float().half().float()
    compiled_like_torch(npuc, tmp_path, monkeypatch, _prepared(make()), x)
