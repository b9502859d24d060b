"""A parameter that one reader kind lays out (a convolution's, depthwise or transposed
convolution's weight or bias, a linear layer's, a matrix product's factor, a GRU's, a PReLU's
or a batch norm's weight) and that another reader kind (a join, a graph output, an
element-wise sum or product) reads through a view of it (a view, a slice, a select, a
transpose, a join of it with itself). Each reader reads the stream of the key it asked for:
npuc's image, run on the emulator with strict memory (NaN outside the loaded sections),
computes torch's result, and no line of the compile is a "[BUG] ". The weights hold the
parameter once where one layout serves every reader: no more than one copy of it per
layout read, on top of what the layout reader alone lays out.

Every reader and view kind is named by its node kind in the compiler's own list of the
TorchScript kinds it converts (TORCH_ATEN_OPS_MAP)."""
import numpy as np
import pytest
import torch

from tests.torch.torch_driver.emulated import assert_emulated_like_torch, compiled_like_torch, traced_compile

nn = torch.nn
F = torch.nn.functional


class _MatMul(nn.Module):
    """x @ p: a matrix product whose factor is a parameter."""

    def __init__(self):
        super().__init__()
        self.weight = nn.Parameter(torch.zeros(8, 6))

    def forward(self, x):
        return x @ self.weight


# name: (the node kind that reads the parameter, the module, its input shape, the parameter)
LAYOUT_READERS = {
    "convolution weight": ("aten::_convolution", lambda: nn.Conv2d(4, 4, 3, padding=1), [1, 4, 5, 5],
                           lambda m: m.weight),
    "convolution bias": ("aten::_convolution", lambda: nn.Conv2d(4, 4, 3, padding=1), [1, 4, 5, 5], lambda m: m.bias),
    "depthwise weight": ("aten::_convolution", lambda: nn.Conv2d(4, 4, 3, groups=4), [1, 4, 6, 6], lambda m: m.weight),
    "transposed convolution weight": ("aten::_convolution", lambda: nn.ConvTranspose2d(4, 4, 3, 2, 1, 1), [1, 4, 3, 3],
                                      lambda m: m.weight),
    "linear weight": ("aten::linear", lambda: nn.Linear(8, 8), [3, 8], lambda m: m.weight),
    "linear bias": ("aten::linear", lambda: nn.Linear(8, 8), [3, 8], lambda m: m.bias),
    "matmul factor": ("aten::matmul", _MatMul, [3, 8], lambda m: m.weight),
    "GRU weight": ("aten::gru", lambda: nn.GRU(10, 12, batch_first=True), [1, 6, 10], lambda m: m.weight_hh_l0),
    "PReLU weight": ("aten::prelu", lambda: nn.PReLU(4), [1, 4, 5, 5], lambda m: m.weight),
    "batch-norm weight": ("aten::batch_norm", lambda: nn.BatchNorm2d(4), [1, 4, 5, 5], lambda m: m.weight),
}


def _row(t):
    return t.reshape(1, -1)


# name: (the node kind of the view, the view of the parameter p as one row)
VIEWS = {
    "view": ("aten::view", lambda p: p.view(1, -1)),
    "slice": ("aten::slice", lambda p: _row(p[1:])),
    "select": ("aten::select", lambda p: _row(p[1])),
    "transpose": ("aten::transpose", lambda p: _row(p.reshape(2, -1).transpose(0, 1))),
    "cat": ("aten::cat", lambda p: torch.cat([p.reshape(1, -1), p.reshape(1, -1)], 1)),
}

def _first(v, ny, nv):
    """The view as the operand of `ny` elements: whole, or its first `ny`."""
    return v if nv <= ny else v[:, :ny]


# name: (the node kind of the reader, none for a graph output; the model's result from the
# layout reader's output y as one row of `ny` elements and the view v of `nv`)
OTHER_READERS = {
    "join": ("aten::cat", lambda y, v, ny, nv: torch.cat([y, v], 1)),
    "graph output": (None, lambda y, v, ny, nv: (y, v)),
    "sum": ("aten::add", lambda y, v, ny, nv: y[:, :min(ny, nv)] + _first(v, ny, nv)),
    "product": ("aten::mul", lambda y, v, ny, nv: y[:, :min(ny, nv)] * _first(v, ny, nv)),
}


class Shared(nn.Module):
    def __init__(self, reader, view, other):
        super().__init__()
        _, make, shape, self.param = LAYOUT_READERS[reader]
        self.m, self.gru = make(), reader.startswith("GRU")
        self.view, self.other = VIEWS[view][1], OTHER_READERS[other][1]
        with torch.no_grad():
            y = self.m(torch.zeros(*shape))
            self.ny = (y[0] if self.gru else y).numel()
            self.nv = self.view(self.param(self.m)).numel()

    def forward(self, x):
        y = self.m(x)
        return self.other(_row(y[0] if self.gru else y), self.view(self.param(self.m)), self.ny, self.nv)


def _prepared(module):
    """Parameters and running statistics drawn from uniform(-0.5, 0.5) (variances |v| + 0.5),
    rounded to fp16."""
    g = np.random.RandomState(0)
    with torch.no_grad():
        for name, p in list(module.named_parameters()) + list(module.named_buffers()):
            if p.is_floating_point():
                v = g.uniform(-0.5, 0.5, size=tuple(p.shape))
                if name.endswith("running_var"):
                    v = np.abs(v) + 0.5
                p.copy_(torch.tensor(v).float().half().float())
    return module.eval()


def test_every_reader_and_view_kind_is_one_the_compiler_converts():
    from npu_compiler.v150.torch_layers import OpsFactory
    converted = {kind for kind, entry in OpsFactory.TORCH_ATEN_OPS_MAP.items() if entry["func"] is not None}
    kinds = [k for k, *_ in LAYOUT_READERS.values()] + [k for k, _ in VIEWS.values()]
    kinds += [k for k, _ in OTHER_READERS.values() if k]
    assert sorted(set(kinds) - converted) == []


_ALONE = {}


def _laid_bytes(npuc, tmp_path, reader):
    """The weight bytes of the layout reader alone, and the bytes of its parameter as fp16."""
    if reader in _ALONE:
        return _ALONE[reader]
    _, make, shape, param = LAYOUT_READERS[reader]
    module = _prepared(make())
    status, lines, weights = traced_compile(npuc, tmp_path, module, torch.zeros(*shape), name="alone",
                                            extra=("--verbose",))
    assert status == 0, lines
    _ALONE[reader] = weights, 2 * param(module).numel()
    return _ALONE[reader]


RUNS = [(r, v, o) for r in sorted(LAYOUT_READERS) for v in sorted(VIEWS) for o in sorted(OTHER_READERS)]


@pytest.mark.parametrize("reader, view, other", RUNS, ids=["%s, %s, %s" % run for run in RUNS])
def test_a_parameter_a_layout_reader_reads_read_through_a_view_computes_torchs_result(npuc, tmp_path, monkeypatch,
                                                                                     reader, view, other):
    shape = LAYOUT_READERS[reader][2]
    module = _prepared(Shared(reader, view, other))
    x = torch.tensor(np.random.RandomState(1).uniform(-1, 1, size=shape)).float().half().float()
    weights = compiled_like_torch(npuc, tmp_path, monkeypatch, module, x, extra=("--verbose",))
    # beside the layout reader's own weights, one copy of the parameter's values, or the
    # values a join of it with itself holds (each stream from a 64-byte boundary)
    alone, param_bytes = _laid_bytes(npuc, tmp_path, reader)
    assert weights <= alone + max(param_bytes, 2 * module.nv) + 64, (weights, alone, param_bytes)


class _Both(nn.Module):
    def __init__(self, make, fn):
        super().__init__()
        self.m, self.fn = make(), fn

    def forward(self, x):
        return self.fn(self.m, x)


# A reader that holds two streams of its own: name: (the module, its input shape, the model's
# result from the module m and the input x, both of whose constants other readers read)
BOTH_READ = {
    "GRU, both weights joined": (lambda: nn.GRU(10, 12, batch_first=True), [1, 6, 10], lambda m, x: torch.cat(
        [m(x)[0][0][:, :10], m.weight_ih_l0[:6, :10], m.weight_hh_l0[:6, :10]], 0)),
    "GRU, both weights as operands": (lambda: nn.GRU(10, 12, batch_first=True), [1, 6, 10], lambda m, x: (
        m(x)[0][0][:, :10] + m.weight_ih_l0[:6] + m.weight_hh_l0[:6, :10])),
    "batch norm, weight and bias joined": (lambda: nn.BatchNorm2d(4), [1, 4, 5, 5], lambda m, x: torch.cat(
        [m(x).mean((2, 3)), m.weight.view(1, 4), m.bias.view(1, 4)], 1)),
    "batch norm, weight and bias as operands": (lambda: nn.BatchNorm2d(4), [1, 4, 5, 5], lambda m, x: (
        m(x) * m.weight.view(1, 4, 1, 1) + m.bias.view(1, 4, 1, 1))),
    "batch norm, statistics as operands": (lambda: nn.BatchNorm2d(4), [1, 4, 5, 5], lambda m, x: (
        m(x) + m.running_mean.view(1, 4, 1, 1) * m.running_var.view(1, 4, 1, 1))),
}
BOTH_RUNS = [(name, fuse) for name in sorted(BOTH_READ) for fuse in (False, True)]


@pytest.mark.parametrize("name, fuse", BOTH_RUNS, ids=["%s%s" % (n, ", FUSE_BN" if f else "") for n, f in BOTH_RUNS])
def test_a_reader_whose_two_constants_other_readers_read_computes_torchs_result(npuc, tmp_path, monkeypatch, name,
                                                                               fuse):
    make, shape, fn = BOTH_READ[name]
    module = _prepared(_Both(make, fn))
    x = torch.tensor(np.random.RandomState(1).uniform(-1, 1, size=shape)).float().half().float()
    compiled_like_torch(npuc, tmp_path, monkeypatch, module, x, "FUSE_BN: %s\n" % ("true" if fuse else "false"))


class _Viewed(nn.Module):
    """The module `make()` whose parameter `which` is a view of the parameter `shared`
    (`start`: the flat slice from that element on; None: all of it, reshaped), beside
    `other`, a second reader of `shared` (none where it is None)."""

    def __init__(self, make, which, size, start, other):
        super().__init__()
        self.m, self.which, self.start, self.other = make(), which, start, other
        self.shape = list(getattr(self.m, which).shape)
        del self.m._parameters[which]
        self.shared = nn.Parameter(torch.zeros(size))
        self.count = int(np.prod(self.shape))

    def forward(self, x):
        flat = self.shared.reshape(-1)
        view = flat if self.start is None else flat[self.start:self.start + self.count]
        setattr(self.m, self.which, view.reshape(self.shape))
        y = self.m(x)
        y = y[0] if isinstance(y, tuple) else y
        other = () if self.other is None else self.other(flat)
        return (y,) + (other if isinstance(other, tuple) else (other,))


def _gru():
    return nn.GRU(3, 4, num_layers=2)


# name: (the module, its input shape, the parameter a view stands for, the shared
# parameter's size, where the view starts, the second reader of the shared parameter)
VIEWED = {
    "GRU bias_hh_l0, a slice": (_gru, [3, 1, 3], "bias_hh_l0", 40, 17, None),
    "GRU bias_ih_l1, a slice, the parameter an output": (_gru, [3, 1, 3], "bias_ih_l1", 40, 5,
                                                        lambda p: p[20:30].reshape(2, 5)),
    "GRU bias_hh_l1, a slice, 1 - the parameter": (_gru, [3, 1, 3], "bias_hh_l1", 40, 0,
                                                   lambda p: 1.25 - p[10:34].reshape(1, 2, 3, 4)),
    "GRU weight_hh_l0, a slice": (_gru, [3, 1, 3], "weight_hh_l0", 60, 9, lambda p: p[:7]),
    "GRU weight_ih_l1, a slice": (_gru, [3, 1, 3], "weight_ih_l1", 60, 3, None),
    "GRU bias_hh_l1, all of a parameter slices of which are outputs": (_gru, [3, 1, 3], "bias_hh_l1", 12, None,
                                                                      lambda p: (p[2:4].reshape(1, 2), p[5:8])),
    "PReLU slopes, a slice": (lambda: nn.PReLU(4), [1, 4, 3, 3], "weight", 30, 11, None),
    "PReLU slopes, a slice, twice the parameter": (lambda: nn.PReLU(4), [1, 4, 3, 3], "weight", 30, 11,
                                                  lambda p: p[:6] * 2.0),
}
VIEWED_RUNS = [(name, decompose) for name in sorted(VIEWED) for decompose in (False, True)
               if decompose is False or name.startswith("GRU")]


@pytest.mark.parametrize("name, decompose", VIEWED_RUNS,
                         ids=["%s%s" % (n, ", DECOMPOSE_GRU" if d else "") for n, d in VIEWED_RUNS])
def test_a_layout_readers_parameter_that_is_a_view_of_another_computes_torchs_result(npuc, tmp_path, monkeypatch,
                                                                                    name, decompose):
    """A view of a parameter in place of a GRU's or PReLU's own: the reader lays out the
    view's values (a slice's too, whose values torch gave while compiling), and another
    reader of the parameter reads its values as they were."""
    make, shape, which, size, start, other = VIEWED[name]
    module = _prepared(_Viewed(make, which, size, start, other))
    x = torch.tensor(np.random.RandomState(1).uniform(-1, 1, size=shape)).float().half().float()
    settings = "DECOMPOSE_GRU: %s\n" % ("true" if decompose else "false")
    status, lines, _ = traced_compile(npuc, tmp_path, module, x, settings)
    assert not [line for line in lines if line.startswith("[BUG]")], lines
    assert status == 0, lines
    assert_emulated_like_torch(monkeypatch, tmp_path, module, x)
