"""A PyTorch module traced, compiled by npuc and its image run on the emulator with strict
memory (NaN outside the loaded sections), against torch's result on the same input: the
steps the parameter-sharing tests share."""
import os
import re
import sys
import warnings

import numpy as np
import torch

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))),
                     "tools")


def flattened(out):
    """A module's result (one tensor or a tuple) as one flat array, in output order."""
    return np.concatenate([t.numpy().ravel() for t in (out if isinstance(out, tuple) else (out,))])


def fp16_parameters(module):
    """`module` in eval mode, its parameters drawn in order from uniform(-0.5, 0.5) of one
    RandomState(0) and rounded to fp16, so the image holds them exactly."""
    g = np.random.RandomState(0)
    with torch.no_grad():
        for p in module.parameters():
            p.copy_(torch.tensor(g.uniform(-0.5, 0.5, size=tuple(p.shape))).float().half().float())
    return module.eval()


def weight_bytes(lines):
    """The weight bytes (Mem6) npuc's memory report gives; none without one."""
    found = [int(n) for line in lines for n in re.findall(r"Mem6\(weights\): (\d+)", line)]
    return found[-1] if found else None


def traced_compile(npuc, tmp_path, module, x, settings=None, name="m", extra=()):
    """Traces `module` on `x`, saves it as "<name>.pt" and compiles it to "<name>.bin" (the
    settings YAML text `settings`, if given, and the arguments `extra`). Returns (exit
    status, the lines, the weight bytes)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.trace(module, x).save(str(tmp_path / (name + ".pt")))
    args = ["--model", name + ".pt", "--input", "x=" + ",".join(map(str, x.shape)), "-o", name + ".bin"]
    if settings is not None:
        (tmp_path / (name + ".yaml")).write_text(settings)
        args += ["--settings", name + ".yaml"]
    status, lines = npuc(*args, *extra)
    return status, lines, weight_bytes(lines)


def assert_emulated_like_torch(monkeypatch, tmp_path, module, x, name="m"):
    """The image "<name>.bin", run on the emulator with strict memory, gives torch's result
    within 1e-2 of the largest output (at least 1)."""
    if TOOLS not in sys.path:
        sys.path.insert(0, TOOLS)
    import emulator
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")
    with torch.no_grad():
        want = flattened(module(x))
    got = np.concatenate([np.asarray(v).ravel() for _, v in sorted(emulator.run(str(tmp_path / (name + ".bin")),
                                                                                {0: x.numpy()}).items())])
    np.testing.assert_allclose(got, want, atol=1e-2 * max(1.0, np.abs(want).max()))


def compiled_like_torch(npuc, tmp_path, monkeypatch, module, x, settings=None, extra=()):
    """Traces and compiles `module` (traced_compile), refuses any "[BUG] " line and a failed
    compile, and checks the image on the emulator against torch. Returns the weight bytes."""
    status, lines, weights = traced_compile(npuc, tmp_path, module, x, settings, extra=extra)
    assert not [line for line in lines if line.startswith("[BUG]")], lines
    assert status == 0, lines
    assert_emulated_like_torch(monkeypatch, tmp_path, module, x)
    return weights
