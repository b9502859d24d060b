"""Every PyTorch reader kind of the compiler's own kind table reading a parameter in each
operand role its "operands" column names (every role it takes otherwise than as run-time
data: a kernel, a bias, a batch norm's statistics, slopes, a GRU's initial state and
weights, an arithmetic operand), the operand a view of a root parameter of each view kind of
the table (its "bytes" column: the same bytes in order, a range of them, or the values
reordered), and the same reader reading two ranges of one root in two neighbouring roles (a
convolution's kernel and bias, a batch norm's mean and variance, ...). Each compile is equal
to torch on the emulator with strict memory, or refused in one "[ERROR] " line; none prints
"[BUG] ". A view kind or a reader's role the table gains without a way of writing it here
fails the test."""
import warnings
from collections import namedtuple

import numpy as np
import pytest
import torch

from tests.emulator.conftest import emulator, relative_error

F = torch.nn.functional
TOLERANCE = 1e-2
X_SHAPE = (1, 8, 4, 4)
X = torch.tensor(np.random.RandomState(3).uniform(-1, 1, X_SHAPE)).half().float()


def gru(x, o):
    params = [o["weights"], o["hidden weights"], o["input bias"], o["hidden bias"]]
    return torch.gru(x.reshape(1, 16, 8), o["initial state"], params, True, 1, 0.0, False, False, True)[0]


# A way of writing each reader kind: the shape of the operand of each role it reads a constant
# in, the shapes of its other operands (each a parameter of its own), and the reader.
Reader = namedtuple("Reader", "roles others read")
READERS = {
    "aten::_convolution": Reader({"kernel": (8, 8, 1, 1), "bias": (8,)}, {}, lambda x, o: F.conv2d(x, o["kernel"], o["bias"])),
    "aten::linear": Reader({"weight": (8, 8), "bias": (8,)}, {}, lambda x, o: F.linear(x.reshape(16, 8), o["weight"], o["bias"])),
    "aten::matmul": Reader({"weight": (8, 8)}, {}, lambda x, o: x.reshape(16, 8) @ o["weight"]),
    "aten::batch_norm": Reader({"scale": (8,), "shift": (8,), "mean": (8,), "variance": (8,)}, {},
                               lambda x, o: F.batch_norm(x, o["mean"], o["variance"], o["scale"], o["shift"], False)),
    "aten::prelu": Reader({"slope": (8,)}, {}, lambda x, o: F.prelu(x, o["slope"])),
    "aten::gru": Reader({"initial state": (1, 1, 8), "weights": (24, 8)},
                        {"hidden weights": (24, 8), "input bias": (24,), "hidden bias": (24,)}, gru),
    "aten::add": Reader({"operand": (8, 1, 1)}, {}, lambda x, o: x + o["operand"]),
    "aten::add_": Reader({"operand": (8, 1, 1)}, {}, lambda x, o: torch.relu(x).add_(o["operand"])),
    "aten::mul": Reader({"operand": (8, 1, 1)}, {}, lambda x, o: x * o["operand"]),
    "aten::sub": Reader({"operand": (8, 1, 1)}, {}, lambda x, o: x - o["operand"]),
    "aten::sub_": Reader({"operand": (8, 1, 1)}, {}, lambda x, o: torch.relu(x).sub_(o["operand"])),
    "aten::rsub": Reader({"operand": (8, 1, 1)}, {}, lambda x, o: torch.rsub(x, o["operand"])),
    "aten::div": Reader({"operand": (8, 1, 1)}, {}, lambda x, o: x / o["operand"]),
}


def table():
    from npu_compiler.v150.torch_layers import OpsFactory
    return OpsFactory.TORCH_ATEN_OPS_MAP


def reader_roles():
    """Each kind of the kind table that reads a constant in a role of its own, with those roles
    (the operands its "operands" column says are taken otherwise than as run-time data), in
    order, each once."""
    found = {}
    for kind, entry in table().items():
        roles = list(dict.fromkeys(role for role, takes in entry["operands"] if takes != "run time"))
        if roles:
            found[kind] = roles
    return found


def two_roles():
    """For each reader kind, its roles in pairs of neighbours: the same root read in both."""
    for kind, roles in reader_roles().items():
        for k in range(0, len(roles) - 1, 2):
            yield kind, roles[k], roles[k + 1]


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
    "aten::t": lambda r, shape: r.reshape(_rows(shape)).t().reshape(shape),
}
RANGES = {
    "aten::select": lambda r, k, count: r[k + 1][:count],
    "aten::slice": lambda r, k, count: r[k + 1:k + 2].reshape(-1)[:count],
    "aten::split": lambda r, k, count: r.split(1)[k + 1].reshape(-1)[:count],
    "aten::split_with_sizes": lambda r, k, count: r.split([k + 1, r.shape[0] - k - 1])[1][0][:count],
    "aten::narrow": lambda r, k, count: r.narrow(0, k + 1, 1).reshape(-1)[:count],
    "aten::chunk": lambda r, k, count: r.chunk(r.shape[0])[k + 1].reshape(-1)[:count],
}


def view_kinds():
    """The kinds the kind table says are views, ranges or reorderings of their input's bytes."""
    return sorted(k for k, e in table().items() if e["bytes"])


def test_every_view_kind_and_every_reader_role_of_the_table_is_written_here():
    assert sorted(set(WHOLE) | set(RANGES)) == view_kinds()
    assert all(table()[k]["bytes"] == "range" for k in RANGES)
    written = {(kind, role) for kind, reader in READERS.items() for role in reader.roles}
    assert {(kind, role) for kind, roles in reader_roles().items() for role in roles} == written
    assert all(table()[k]["func"] is not None for k in READERS)


def values(count, seed):
    # positive, so that any of them is a batch norm's variance
    return torch.tensor(np.random.RandomState(seed).uniform(0.5, 1.5, count)).half().float()


class Case(torch.nn.Module):
    def __init__(self, reader, roles, view):
        super().__init__()
        self.reader, self.roles, self.view = READERS[reader], roles, view
        shapes = self.reader.roles
        counts = [int(np.prod(shapes[r])) for r in roles]
        if view in WHOLE:
            self.root = torch.nn.Parameter(values(counts[0], 7))
        else:
            width = max(counts)
            self.root = torch.nn.Parameter(values((len(roles) + 2) * width, 7).reshape(len(roles) + 2, width))
        self.own = torch.nn.ParameterDict()
        own = {**{r: shape for r, shape in shapes.items() if r not in roles}, **self.reader.others}
        for k, (role, shape) in enumerate(own.items()):
            self.own[role.replace(" ", "_")] = torch.nn.Parameter(values(int(np.prod(shape)), 40 + k).reshape(shape))

    def forward(self, x):
        shapes = self.reader.roles
        o = {role.replace("_", " "): p for role, p in self.own.items()}
        for k, role in enumerate(self.roles):
            if self.view in WHOLE:
                o[role] = WHOLE[self.view](self.root, shapes[role])
            else:
                o[role] = RANGES[self.view](self.root, k, int(np.prod(shapes[role]))).reshape(shapes[role])
        return self.reader.read(x, o)


def cases():
    for view in view_kinds():
        for reader, roles in reader_roles().items():
            for role in roles:
                yield reader, (role,), view
        if view in RANGES:
            for reader, first, second in two_roles():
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
