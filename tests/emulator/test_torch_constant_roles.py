"""Every PyTorch reader kind reading a parameter in each operand role it reads, the operand a
view of a root parameter of each view kind of the compiler's own kind table (its "bytes"
column: the same bytes in order, a range of them, or the values reordered), and the same
reader reading two ranges of one root in two roles (a convolution's weight and bias, a
Linear's, a batch norm's weight and bias, its mean and variance). Each compile is equal to
torch on the emulator with strict memory, or refused in one "[ERROR] " line; none prints
"[BUG] ". A kind the table gains without a way of writing it here fails the test."""
import warnings

import numpy as np
import pytest
import torch

from tests.emulator.conftest import emulator, relative_error

F = torch.nn.functional
TOLERANCE = 1e-2
X_SHAPE = (1, 8, 4, 4)
X = torch.tensor(np.random.RandomState(3).uniform(-1, 1, X_SHAPE)).half().float()

# reader kind: {role: operand shape}; each reader's other operands are parameters of their own
READERS = {
    "aten::_convolution": {"weight": (8, 8, 1, 1), "bias": (8,)},
    "aten::linear": {"weight": (8, 8), "bias": (8,)},
    "aten::matmul": {"factor": (8, 8)},
    "aten::batch_norm": {"weight": (8,), "bias": (8,), "running_mean": (8,), "running_var": (8,)},
    "aten::prelu": {"weight": (8,)},
    "aten::mul": {"operand": (8, 1, 1)},
    "aten::add": {"operand": (8, 1, 1)},
}
TWO_ROLES = [("aten::_convolution", "weight", "bias"), ("aten::linear", "weight", "bias"),
             ("aten::batch_norm", "weight", "bias"), ("aten::batch_norm", "running_mean", "running_var")]


def read(reader, x, o):
    if reader == "aten::_convolution":
        return F.conv2d(x, o["weight"], o["bias"])
    if reader == "aten::linear":
        return F.linear(x.reshape(16, 8), o["weight"], o["bias"])
    if reader == "aten::matmul":
        return x.reshape(16, 8) @ o["factor"]
    if reader == "aten::batch_norm":
        return F.batch_norm(x, o["running_mean"], o["running_var"], o["weight"], o["bias"], False)
    if reader == "aten::prelu":
        return F.prelu(x, o["weight"])
    if reader == "aten::mul":
        return x * o["operand"]
    return x + o["operand"]


def _rows(shape):
    """`shape`'s values as a matrix of two rows or more where they divide so, else one row."""
    count = int(np.prod(shape))
    return (2, count // 2) if count % 2 == 0 else (1, count)


# A kind of the table's view column: how a view of that kind reads a root parameter. A whole
# view reads a root of as many values as the operand holds; a range (part k of several) reads
# row k + 1 of a root of a row per part and two rows more, each as long as the longest part.
WHOLE = {
    "aten::view": lambda r, shape: r.view(shape),
    "aten::reshape": lambda r, shape: r.reshape(shape),
    "aten::flatten": lambda r, shape: r.reshape(*shape, 1).flatten(-2),
    "aten::squeeze": lambda r, shape: r.reshape(1, *shape).squeeze(0),
    "aten::unsqueeze": lambda r, shape: r.unsqueeze(0).reshape(shape),
    "aten::transpose": lambda r, shape: r.reshape(_rows(shape)).transpose(0, 1).reshape(shape),
    "aten::permute": lambda r, shape: r.reshape(_rows(shape)).permute(1, 0).reshape(shape),
}
RANGES = {
    "aten::select": lambda r, k, count: r[k + 1][:count],
    "aten::slice": lambda r, k, count: r[k + 1:k + 2].reshape(-1)[:count],
    "aten::split": lambda r, k, count: r.split(1)[k + 1].reshape(-1)[:count],
    "aten::split_with_sizes": lambda r, k, count: r.split([k + 1, r.shape[0] - k - 1])[1][0][:count],
}


def view_kinds():
    """The kinds the kind table says are views, ranges or reorderings of their input's bytes."""
    from npu_compiler.v150.torch_layers import OpsFactory
    return sorted(k for k, e in OpsFactory.TORCH_ATEN_OPS_MAP.items() if e["bytes"])


def test_every_view_kind_of_the_table_and_every_reader_kind_is_written_here():
    from npu_compiler.v150.torch_layers import OpsFactory
    table = OpsFactory.TORCH_ATEN_OPS_MAP
    assert sorted(set(WHOLE) | set(RANGES)) == view_kinds()
    assert all(table[k]["bytes"] == "range" for k in RANGES)
    assert all(table[k]["func"] is not None for k in READERS)


def values(count, seed):
    # positive, so that any of them is a batch norm's variance
    return torch.tensor(np.random.RandomState(seed).uniform(0.5, 1.5, count)).half().float()


class Case(torch.nn.Module):
    def __init__(self, reader, roles, view):
        super().__init__()
        self.reader, self.roles, self.view = reader, roles, view
        shapes = READERS[reader]
        counts = [int(np.prod(shapes[r])) for r in roles]
        if view in WHOLE:
            self.root = torch.nn.Parameter(values(counts[0], 7))
        else:
            width = max(counts)
            self.root = torch.nn.Parameter(values((len(roles) + 2) * width, 7).reshape(len(roles) + 2, width))
        for k, role in enumerate(shapes):
            if role not in roles:
                setattr(self, "own_" + role, torch.nn.Parameter(values(int(np.prod(shapes[role])), 40 + k)
                                                                .reshape(shapes[role])))

    def forward(self, x):
        shapes = READERS[self.reader]
        o = {role: getattr(self, "own_" + role) for role in shapes if role not in self.roles}
        for k, role in enumerate(self.roles):
            shape = shapes[role]
            if self.view in WHOLE:
                o[role] = WHOLE[self.view](self.root, shape)
            else:
                o[role] = RANGES[self.view](self.root, k, int(np.prod(shape))).reshape(shape)
        return read(self.reader, x, o)


def cases():
    for view in view_kinds():
        for reader, roles in READERS.items():
            for role in roles:
                yield reader, (role,), view
        if view in RANGES:
            for reader, first, second in TWO_ROLES:
                yield reader, (first, second), view


@pytest.fixture(autouse=True)
def strict_memory(monkeypatch):
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")


@pytest.mark.parametrize("case", list(cases()), ids=lambda c: f"{c[0]} {'+'.join(c[1])} {c[2]}")
def test_a_parameter_read_in_each_role_through_each_view_kind(tmp_path, capsys, monkeypatch, case):
    from npu_compiler.cli import main
    monkeypatch.chdir(tmp_path)
    module = Case(*case).eval().requires_grad_(False)
    with torch.no_grad():
        want = module(X).numpy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.trace(module, X).save(str(tmp_path / "model.pt"))
    status = main(["--model", "model.pt", "-o", "model.bin", "--input", "x=" + ",".join(map(str, X_SHAPE))])
    err = capsys.readouterr().err
    assert "[BUG]" not in err, err
    if status != 0:
        assert [line for line in err.splitlines() if line.startswith("[ERROR] ")], err
        return
    got = emulator.run(str(tmp_path / "model.bin"), {0: X.numpy()})[0]
    assert relative_error(np.asarray(got, np.float32).reshape(want.shape), want) < TOLERANCE
