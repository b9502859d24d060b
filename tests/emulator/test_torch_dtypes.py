"""Every element type of torch's own list (the `torch.dtype` values the package holds) as a
conversion of run-time data and as a constant the model makes: `x.to(t)` and
`x + c.to(t)` of a buffer `c` compute as torch computes them (the image equals torch's result
on the emulator) or are refused in one "[ERROR] " line naming the node and the type in
torch's spelling (`torch.float8_e4m3fn`), followed by the line that places the node."""
import re
import warnings

import numpy as np
import pytest
import torch

import emulator
from tests.emulator.conftest import relative_error

FP16 = 1e-2


def dtypes():
    found = {}
    for value in vars(torch).values():
        if isinstance(value, torch.dtype):
            found.setdefault(str(value), value)
    return sorted(found.items())


class Converted(torch.nn.Module):
    """The input converted to the type, and back to float32 for the output."""

    def __init__(self, dtype):
        super().__init__()
        self.dtype = dtype

    def forward(self, x):
        return x.to(self.dtype).to(torch.float32) * 2


class PlusConstant(torch.nn.Module):
    """The input plus a buffer (0, 1, 2, 3) converted to the type: a value known while compiling."""

    def __init__(self, dtype):
        super().__init__()
        self.dtype = dtype
        self.register_buffer("c", torch.arange(4.0))

    def forward(self, x):
        return x + self.c.to(self.dtype).to(torch.float32)


def trace(module, path):
    x = torch.tensor([[0.5, -1.0, 2.0, 3.0]])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            with torch.no_grad():
                want = module(x).numpy()
            torch.jit.trace(module.eval(), (x,)).save(str(path))
        except (RuntimeError, TypeError, NotImplementedError) as e:
            pytest.skip("torch converts no float tensor to %s: %s" % (module.dtype, str(e).splitlines()[0]))
    return x.numpy(), want


@pytest.mark.parametrize("form", [Converted, PlusConstant], ids=["converted", "constant"])
@pytest.mark.parametrize("name, dtype", dtypes(), ids=[n for n, _ in dtypes()])
def test_each_dtype_computed_or_refused_in_torchs_spelling(tmp_path, capsys, monkeypatch, form, name, dtype):
    monkeypatch.chdir(tmp_path)
    x, want = trace(form(dtype), tmp_path / "m.pt")
    from npu_compiler.cli import main
    status = main(["--model", "m.pt", "--input", "x=1,4", "--format", "c_code", "-o", "m.c", "--quiet"])
    lines = [line for line in capsys.readouterr().err.splitlines() if line.startswith("[")]
    if status == 0:
        got = emulator.run(tmp_path / "m.c", {"x": x})
        assert relative_error(next(iter(got.values())), want.astype(np.float32)) < FP16, name
        return
    errors = [line for line in lines if line.startswith("[ERROR] ")]
    assert len(errors) == 2 and errors[1].startswith("[ERROR] at node "), (name, lines)
    # the node, and the type as torch spells it (never a ScalarType number or a bare name)
    assert re.search(r"\bnode \w+", errors[0]) and re.search(re.escape(name) + r"(?!\w)", errors[0]), (name, errors)
