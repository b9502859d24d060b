"""Both operands of an arithmetic operator constant: one a view of a parameter (a slice, a
select, a reshape, a transpose) and the other a parameter broadcast to it ([3, 1], [1, 3],
one value), on either side, for Add, Sub, Mul, Div, rsub and the in-place add_ and sub_.
Where the view is a run-time copy (a slice), the operator runs on the NPU and reads the
broadcast operand as the values it broadcasts to, never the parameter's own 3. npuc's
image, run on the emulator with strict memory, computes torch's result."""
import copy
import warnings

import numpy as np
import pytest
import torch

from tests.torch.torch_driver.emulated import assert_emulated_like_torch, compiled_like_torch, fp16_parameters

nn = torch.nn


class Pair(nn.Module):
    """x * 2 beside fn(a view of `shared` or `r`, a broadcast of `p`), or fn's own use of x."""

    def __init__(self, fn, view, small):
        super().__init__()
        self.shared = nn.Parameter(torch.zeros(2, 2, 68))
        self.p = nn.Parameter(torch.zeros(3))
        self.r = nn.Parameter(torch.zeros(9))
        self.fn, self.view, self.small = fn, view, small

    def forward(self, x):
        return self.fn(x, VIEWS[self.view](self), SMALL[self.small](self.p))


# a [3, 3] view of the parameter `shared` ([2, 2, 68]) or of `r` ([9])
VIEWS = {
    "flat slice": lambda s: s.shared.reshape(-1)[109:118].reshape(3, 3),
    "leading slice": lambda s: s.shared[0, 0, :9].reshape(3, 3),
    "slice along an axis": lambda s: s.shared.reshape(4, 68)[1:4, 5:8],
    "select": lambda s: s.shared[1, 1, 3:12].view(3, 3),
    "slice, transposed": lambda s: s.shared.reshape(-1)[20:29].reshape(3, 3).transpose(0, 1),
    "reshape": lambda s: s.r.reshape(3, 3),
    "reshape, transposed": lambda s: s.r.view(3, 3).transpose(1, 0),
}

# the parameter `p` ([3]) broadcast against a [3, 3] operand
SMALL = {
    "column": lambda p: p.view(3, 1),
    "row": lambda p: p.view(1, 3),
    "one value": lambda p: p[1],
    "one value of rank 2": lambda p: p.view(1, 3)[:, 2:3],
}

# name: (the model's result from the input x, the view a and the broadcast b)
KINDS = {
    "add": lambda x, a, b: (x * 2.0, a + b),
    "add, broadcast first": lambda x, a, b: (x * 2.0, b + a),
    "sub": lambda x, a, b: (x * 2.0, a - b),
    "sub, broadcast first": lambda x, a, b: (x * 2.0, b - a),
    "mul": lambda x, a, b: (x * 2.0, a * b),
    "mul, broadcast first": lambda x, a, b: (x * 2.0, b * a),
    "div": lambda x, a, b: (x * 2.0, a / b),
    "div, broadcast first": lambda x, a, b: (x * 2.0, b / (a + 2.0)),
    "rsub": lambda x, a, b: (x * 2.0, torch.rsub(a, b)),
    "rsub, broadcast first": lambda x, a, b: (x * 2.0, torch.rsub(b, a)),
    "mul, the view also read with x": lambda x, a, b: (x * a, a * b),
    "mul, then x added": lambda x, a, b: a * b + x,
}

CASES = [(k, v, s) for k in sorted(KINDS) for v in sorted(VIEWS) for s in sorted(SMALL)]


def _input():
    return torch.tensor(np.random.RandomState(1).uniform(-1, 1, size=(3, 3))).float().half().float()


@pytest.mark.parametrize("kind,view,small", CASES)
def test_a_views_product_with_a_broadcast_parameter_computes_torchs_result(npuc, tmp_path, monkeypatch, kind, view,
                                                                          small):
    module = fp16_parameters(Pair(KINDS[kind], view, small))
    compiled_like_torch(npuc, tmp_path, monkeypatch, module, _input())


# name: the in-place operator on the view a with the broadcast b
IN_PLACE = {
    "add_": lambda x, a, b: (x * 2.0, a.add_(b)),
    "sub_": lambda x, a, b: (x * 2.0, a.sub_(b)),
}

IN_PLACE_CASES = [(k, v, s) for k in sorted(IN_PLACE) for v in ("flat slice", "slice along an axis", "select")
                  for s in sorted(SMALL)]


@pytest.mark.parametrize("kind,view,small", IN_PLACE_CASES)
def test_an_in_place_operator_on_a_view_with_a_broadcast_parameter_computes_torchs_result(npuc, tmp_path, monkeypatch,
                                                                                         kind, view, small):
    # The in-place operator writes into the parameter, so torch's result comes from a copy
    # taken first, and the traced module holds the values it had before the trace ran.
    module = fp16_parameters(Pair(IN_PLACE[kind], view, small)).requires_grad_(False)
    reference = copy.deepcopy(module)
    before = copy.deepcopy(module.state_dict())
    x = _input()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        traced = torch.jit.trace(module, x, check_trace=False)
    traced.load_state_dict(before)
    traced.save(str(tmp_path / "m.pt"))
    status, lines = npuc("--model", "m.pt", "--input", "x=3,3", "-o", "m.bin")
    assert not [line for line in lines if line.startswith("[BUG]")], lines
    assert status == 0, lines
    assert_emulated_like_torch(monkeypatch, tmp_path, reference, x)
