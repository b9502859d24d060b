"""The operands a PyTorch fused reader reads while compiling: a Linear's bias of one value
broadcast over its outputs is laid into its stream once per output, under COMPRESS and on
data of rank 4 (equal to torch on the emulator with strict memory); an operand computed at
run time (a convolution's bias, a batch norm's statistic, PReLU's slope, a Linear's bias
under COMPRESS) is refused in one line naming the node, the operand and that it is
computed at run time."""
import numpy as np
import pytest
import torch
import torch.nn.functional as F

from tests.emulator.conftest import emulator, relative_error

nn = torch.nn
TOLERANCE = 1e-2


class Fn(nn.Module):
    def __init__(self, forward, **params):
        super().__init__()
        g = np.random.RandomState(0)
        for name, shape in params.items():
            value = torch.tensor(g.uniform(-0.5, 0.5, size=shape)).float().half().float()
            setattr(self, name, nn.Parameter(value, requires_grad=False))
        self._forward = forward

    def forward(self, x):
        return self._forward(self, x)


def example(*shape):
    return torch.tensor(np.random.RandomState(1).uniform(-1, 1, size=shape)).float().half().float()


@pytest.fixture(autouse=True)
def strict_memory(monkeypatch):
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")


@pytest.mark.parametrize("bias_shape", [(1,), ()], ids=["[1]", "0-d"])
@pytest.mark.parametrize("data, settings", [((3, 8), {"COMPRESS": True}), ((1, 2, 3, 8), {})],
                         ids=["COMPRESS", "rank 4"])
def test_a_linear_bias_of_one_value_is_broadcast_over_the_outputs(npuc, traced, bias_shape, data, settings):
    model = Fn(lambda s, x: F.linear(x, s.w, s.b), w=(8, 8), b=bias_shape)
    x = example(*data)
    path, names, want = traced(model, x)
    image = npuc(path, "v120", names, None, settings, form="bin")
    got = np.asarray(emulator.run(str(image), {0: x.numpy()})[0], np.float32).reshape(want[0].shape)
    assert relative_error(got, want[0]) < TOLERANCE


RUN_TIME = {
    "convolution bias": (lambda: Fn(lambda s, x: F.conv2d(x, s.w, x.mean((0, 2, 3))), w=(8, 8, 3, 3)), (1, 8, 6, 6),
                         {}, "aten::_convolution", "bias"),
    "batch norm mean": (lambda: Fn(lambda s, x: F.batch_norm(x, x.mean((0, 2, 3)), s.v, s.w, s.b, False),
                                   v=(8,), w=(8,), b=(8,)), (1, 8, 6, 6), {}, "aten::batch_norm", "running_mean"),
    "PReLU slope": (lambda: Fn(lambda s, x: F.prelu(x, x.mean((0, 2, 3)))), (1, 8, 6, 6), {}, "aten::prelu", "weight"),
    "Linear bias under COMPRESS": (lambda: Fn(lambda s, x: F.linear(x, s.w, x.mean(0)), w=(8, 8)), (3, 8),
                                   {"COMPRESS": True}, "aten::linear", "bias"),
}


@pytest.mark.parametrize("form", list(RUN_TIME))
def test_a_fused_readers_operand_computed_at_run_time_is_refused_in_one_line(traced, tmp_path, capsys, form):
    from npu_compiler.cli import main
    make, shape, settings, kind, operand = RUN_TIME[form]
    path, names, _ = traced(make(), example(*shape))
    argv = ["--model", str(path), "-o", str(tmp_path / "m.bin")]
    for name, s in names.items():
        argv += ["--input", f"{name}={','.join(map(str, s))}"]
    if settings:
        (tmp_path / "s.yaml").write_text("".join(f"{k}: {str(v).lower()}\n" for k, v in settings.items()))
        argv += ["--settings", str(tmp_path / "s.yaml")]
    capsys.readouterr()
    assert main(argv) == 1
    lines = [l for l in capsys.readouterr().err.splitlines() if l.startswith(("[ERROR] ", "[BUG] "))]
    assert len(lines) == 1, lines
    assert lines[0].startswith(f"[ERROR] {kind} ") and f"reads its {operand} computed at run time" in lines[0], lines
    assert "torch says" not in lines[0]


def test_a_linear_bias_computed_at_run_time_compiles_where_the_linear_is_a_convolution(npuc, traced):
    model = Fn(lambda s, x: F.linear(x, s.w, x.mean(0)), w=(8, 8))
    x = example(3, 8)
    path, names, want = traced(model, x)
    image = npuc(path, "v120", names, None, {}, form="bin")
    got = np.asarray(emulator.run(str(image), {0: x.numpy()})[0], np.float32).reshape(want[0].shape)
    assert relative_error(got, want[0]) < TOLERANCE
