"""Every argument a PyTorch converter reads is honoured or refused: the driver's table of
the arguments each converter reads names them as torch's schemas do, an argument holding
the value its converter assumes compiles to torch's result on the emulator, and one
holding another is refused in one "[ERROR] " line naming the node, the user's module, the
argument and its value."""
import warnings

import pytest
import torch
import torch.nn.functional as F

import emulator
from tests.emulator.conftest import relative_error

nn = torch.nn
FP16 = 1e-2


def test_the_arguments_read_are_torchs_own_by_position():
    """Each form the table gives is a schema of its kind, the arguments named and ordered as
    torch names them (a position read as another argument would check the wrong value)."""
    from npu_compiler.platform.torch_driver import NODE_ARGUMENTS
    from npu_compiler.v150.torch_layers import OpsFactory
    converted = {kind for kind, entry in OpsFactory.TORCH_ATEN_OPS_MAP.items() if entry["func"] is not None}
    assert set(NODE_ARGUMENTS) == converted
    for kind, forms in NODE_ARGUMENTS.items():
        schemas = [[a.name for a in s.arguments if not a.is_out] for s in torch._C._jit_get_schemas_for_operator(kind)]
        for names in forms:
            assert names in schemas, (kind, names, schemas)


class Fn(nn.Module):
    """`forward(self, x)` is `fn(self, x)`, with a parameter `p` of `p_shape` and the child
    modules `children`."""

    def __init__(self, fn, p_shape=(4,), **children):
        super().__init__()
        self.p = nn.Parameter(torch.rand(*p_shape) * 2 + 0.5)
        for name, child in children.items():
            setattr(self, name, child)
        self.fn = fn

    def forward(self, x):
        return self.fn(self, x)


class Fn2(Fn):
    def forward(self, x, y):
        return self.fn(self, x, y)


class RunningStats(nn.Module):
    """F.batch_norm over the running statistics, in training mode or not."""

    def __init__(self, training):
        super().__init__()
        self.training_mode = training
        for name in ("mean", "var", "weight", "bias"):
            self.register_buffer(name, torch.rand(4) + 0.5)

    def forward(self, x):
        return F.batch_norm(x, self.mean, self.var, self.weight, self.bias, self.training_mode, 0.1, 1e-5)


IMAGE = [1, 4, 6, 6]
HONOURED = {  # name: (module, input shapes)
    "div floor of constants": (lambda: Fn(lambda s, x: x + torch.div(s.p * 4, 3, rounding_mode="floor")), [[1, 3, 4]]),
    "div trunc of constants": (lambda: Fn(lambda s, x: x * torch.div(s.p * -4, 3, rounding_mode="trunc")), [[1, 3, 4]]),
    "div rounding_mode None": (lambda: Fn2(lambda s, x, y: torch.div(x, y.abs() + 0.5, rounding_mode=None)),
                               [IMAGE, IMAGE]),
    "avg_pool2d defaults": (lambda: Fn(lambda s, x: s.pool(x), pool=nn.AvgPool2d(2)), [IMAGE]),
    # values that compute what the defaults do: windows that fit whole, the window's own divisor
    # the aten::to torch writes behind torch.tensor([2]): an int64 constant converted while compiling
    "an int64 constant's own aten::to": (lambda: Fn(lambda s, x: x + torch.tensor([2])), [IMAGE]),
    "avg_pool2d ceil_mode on whole windows": (lambda: Fn(lambda s, x: s.pool(x), pool=nn.AvgPool2d(2, ceil_mode=True)),
                                              [IMAGE]),
    "avg_pool2d divisor_override of the window": (lambda: Fn(lambda s, x: F.avg_pool2d(x, 2, divisor_override=4)),
                                                  [IMAGE]),
    "mean dtype float32": (lambda: Fn(lambda s, x: x.mean((2, 3), keepdim=True, dtype=torch.float32) + x), [IMAGE]),
    "batch_norm not training": (lambda: RunningStats(False), [IMAGE]),
    "max_pool2d ceil_mode at a whole fit": (lambda: Fn(lambda s, x: F.max_pool2d(x, 2, ceil_mode=True)), [IMAGE]),
    # the output size reckoned while compiling (aten::floor of the input's size times 2)
    "interpolate recompute_scale_factor": (lambda: Fn(lambda s, x: F.interpolate(
        x, scale_factor=2.0, mode="nearest", recompute_scale_factor=True)), [IMAGE]),
    "interpolate to a whole multiple of the size": (lambda: Fn(lambda s, x: F.interpolate(x, size=(12, 12))), [IMAGE]),
    # the binding's overload of the output size and the two scales (scales_h, scales_w):
    # torch repeats by the size, whatever the scales say
    "upsample_nearest2d size and its own scales": (lambda: Fn(lambda s, x: torch._C._nn.upsample_nearest2d(
        x, (12, 12), 2.0, 2.0)), [IMAGE]),
    "upsample_nearest2d size and other scales": (lambda: Fn(lambda s, x: torch._C._nn.upsample_nearest2d(
        x, (12, 12), 2.5, 0.5)), [IMAGE]),
    "upsample_nearest2d size without scales": (lambda: Fn(lambda s, x: torch._C._nn.upsample_nearest2d(
        x, (12, 12))), [IMAGE]),
}


@pytest.mark.parametrize("case", sorted(HONOURED))
def test_an_argument_as_its_converter_takes_it_compiles_to_torchs_result(npuc, traced, case):
    build, shapes = HONOURED[case]
    torch.manual_seed(0)
    xs = [torch.randn(s) for s in shapes]
    path, names, want = traced(build(), *xs)
    got = emulator.run(npuc(path, "v120", names), {n: x.numpy() for n, x in zip(names, xs)})
    assert max(relative_error(g, w) for g, w in zip(got.values(), want)) < FP16


REFUSED = {  # name: (module, input shapes, the node kind, where, the argument's words)
    "div floor at run time": (lambda: Fn(lambda s, x: torch.div(x * 4, 3, rounding_mode="floor")), [IMAGE],
                              "aten::div", "forward", 'rounding_mode is "floor"'),
    "div trunc of two tensors": (lambda: Fn2(lambda s, x, y: torch.div(x, y.abs() + 0.5, rounding_mode="trunc")),
                                 [IMAGE, IMAGE], "aten::div", "forward", 'rounding_mode is "trunc"'),
    "avg_pool2d count_include_pad": (lambda: Fn(lambda s, x: s.pool(x), pool=nn.AvgPool2d(3, 1, 1, count_include_pad=False)),
                                     [IMAGE], "aten::avg_pool2d", "pool", "count_include_pad is False"),
    "batch_norm training": (lambda: RunningStats(True), [IMAGE], "aten::batch_norm", "forward", "training is True"),
    "sum to int32": (lambda: Fn(lambda s, x: x.sum(1, dtype=torch.int32) * 1.0), [IMAGE], "aten::sum", "forward",
                     "dtype is torch.int32"),
    "gru in training": (lambda: Fn(lambda s, x: s.gru(x)[0], gru=nn.GRU(8, 8, num_layers=2, dropout=0.5).train()),
                        [[5, 1, 8]], "aten::gru", "gru", "train is True"),
}


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_an_argument_its_converter_does_not_take_is_refused_in_one_line(tmp_path, capsys, case):
    from npu_compiler.cli import main
    build, shapes, kind, where, words = REFUSED[case]
    torch.manual_seed(0)
    module = build()
    if not any(isinstance(m, nn.GRU) for m in module.modules()):
        module = module.eval()
    xs = [torch.randn(s) for s in shapes]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.trace(module, tuple(xs), check_trace=False).save(str(tmp_path / "m.pt"))
    argv = ["--model", str(tmp_path / "m.pt"), "-o", str(tmp_path / "m.bin")]
    for i, s in enumerate(shapes):
        argv += ["--input", "%s=%s" % (["x", "y"][i], ",".join(map(str, s)))]
    assert main(argv) == 1
    lines = [l for l in capsys.readouterr().err.splitlines() if l.startswith(("[ERROR]", "[BUG]"))]
    assert len(lines) == 1, lines
    line = lines[0]
    assert line.startswith("[ERROR] %s " % kind) and (" at %s " % where) in line, line
    assert ("its argument " + words) in line and __file__.rsplit("/", 1)[1] in line, line



# values of the average pooling's options that change the result: refused by its converter,
# the Part's sentence whole and the argument after it, then the line placing the node
AVG_REFUSED = {
    "divisor_override 3 of 4": (lambda: Fn(lambda s, x: F.avg_pool2d(x, 2, divisor_override=3)),
                                "divisor_override is 3, where the NPU divides by the window's 4 elements alone"),
}


@pytest.mark.parametrize("case", sorted(AVG_REFUSED))
def test_an_average_pooling_option_that_changes_the_result_is_refused_by_value(tmp_path, capsys, case):
    from npu_compiler.cli import main
    build, words = AVG_REFUSED[case]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.trace(build().eval(), (torch.randn(IMAGE),), check_trace=False).save(str(tmp_path / "m.pt"))
    assert main(["--model", str(tmp_path / "m.pt"), "-o", str(tmp_path / "m.bin"), "--input",
                 "x=" + ",".join(map(str, IMAGE))]) == 1
    lines = [l for l in capsys.readouterr().err.splitlines() if l.startswith(("[ERROR]", "[BUG]"))]
    assert len(lines) == 2 and lines[0].startswith("[ERROR] The configuration of Avg_pool2d "), lines
    assert lines[0].endswith("must use default value!: its argument " + words), lines
    assert lines[1].startswith("[ERROR] at node ") and "(aten::avg_pool2d)" in lines[1], lines
