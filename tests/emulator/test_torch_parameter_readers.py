"""A PyTorch parameter read through a view of it (64 of its values from a flat slice, as
[1, 4, 4, 4]) by a reader that reads a run-time tensor in other models: a reduction, an
absolute value, a permute, an activation, a pooling, an upsampling, a pad, a graph output
of its own, a linear layer's or a matrix product's data operand. The parameter is read by
that reader alone, or beside a convolution or a linear layer that lays it out as a weight.
A PReLU's slopes are a view of a parameter another reader reads at other values of it.
Each reader asks for the stream key of the values it reads: npuc's image, run on the
emulator with strict memory, equals torch's result on the same input."""
import numpy as np
import pytest

from tests.emulator.conftest import emulator, relative_error

TOLERANCE = 1e-2
SHAPE = (1, 4, 6, 6)


def view(p):
    """64 of the parameter's values, from the ninth on, as [1, 4, 4, 4]."""
    return p.reshape(-1)[8:72].reshape(1, 4, 4, 4)


def readers():
    import torch
    F = torch.nn.functional
    return {
        "ReduceMean": lambda s, v, x: v.mean(dim=(2, 3)),
        "ReduceSum": lambda s, v, x: v.sum(dim=1),
        "Abs": lambda s, v, x: v.abs(),
        "Relu": lambda s, v, x: F.relu(v),
        "Permute": lambda s, v, x: v.permute(0, 2, 3, 1),
        "graph output": lambda s, v, x: v,
        "MaxPool2d": lambda s, v, x: F.max_pool2d(v, 2),
        "AvgPool2d": lambda s, v, x: F.avg_pool2d(v, 2),
        "AdaptiveAvgPool2d": lambda s, v, x: F.adaptive_avg_pool2d(v, 1),
        "UpSampleNearest": lambda s, v, x: F.interpolate(v, scale_factor=2, mode="nearest"),
        "Pad": lambda s, v, x: F.pad(v, (1, 1, 1, 1)),
        "Linear data": lambda s, v, x: F.linear(v.reshape(8, 8), s.q),
        "MatMul data": lambda s, v, x: torch.matmul(v.reshape(4, 16), x.reshape(16, 9)),
    }


# the other reader of the parameter: none (a parameter of its own), a convolution's weight,
# a linear layer's weight
BESIDE = ("alone", "convolution", "linear")


def model(reader, beside):
    import torch
    nn = torch.nn
    read = readers()[reader]

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.c = nn.Conv2d(4, 4, 3)
            self.fc = nn.Linear(6, 16)
            self.p = nn.Parameter(torch.zeros(4, 4, 3, 3))
            self.q = nn.Parameter(torch.zeros(5, 8))

        def forward(self, x):
            if beside == "alone":
                return x * 2.0, read(self, view(self.p), x)
            if beside == "convolution":
                return self.c(x), read(self, view(self.c.weight), x)
            return self.fc(x), read(self, view(self.fc.weight), x)

    return Model()


@pytest.fixture(autouse=True)
def strict_memory(monkeypatch):
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")


def torch_error(npuc, traced, m, x):
    """The relative error of npuc's image of `m` on the emulator against torch's result."""
    path, names, want = traced(m, x)
    image = npuc(path, "v120", names, None, None, form="bin")
    outs = emulator.run(str(image), {0: x.numpy()})
    # the outputs one after another, as the image's output region holds them
    got = np.concatenate([np.asarray(o, np.float32).ravel() for o in outs.values()])
    return relative_error(got, np.concatenate([w.ravel() for w in want]))


@pytest.mark.parametrize("beside", BESIDE)
@pytest.mark.parametrize("reader", list(readers()))
def test_a_view_of_a_parameter_read_by_a_data_reader(npuc, traced, reader, beside):
    import torch
    m = model(reader, beside).eval().requires_grad_(False)
    g = np.random.RandomState(3)
    with torch.no_grad():
        for p in m.parameters():
            p.copy_(torch.tensor(g.uniform(-0.5, 0.5, size=tuple(p.shape))).half().float())
    x = torch.tensor(g.uniform(-1, 1, size=SHAPE)).float().half().float()
    assert torch_error(npuc, traced, m, x) < TOLERANCE


# a PReLU whose slopes are a view of a parameter that another reader reads too, at other
# values of it: (its slopes, the other reader)
PRELU_FORMS = {
    "select, element-wise operand": (lambda p: p[1], lambda x, p: x * p[2].view(1, 4, 1, 1)),
    "slice, graph output": (lambda p: p.reshape(-1)[5:9], lambda x, p: p),
    "select, join": (lambda p: p[2], lambda x, p: torch_cat(p)),
}


def torch_cat(p):
    import torch
    return torch.cat([p, p], 0)


@pytest.mark.parametrize("form", list(PRELU_FORMS))
def test_prelu_slopes_a_view_of_a_parameter_another_reader_reads(npuc, traced, form):
    import torch
    slopes, other = PRELU_FORMS[form]

    class Model(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.p = torch.nn.Parameter(torch.zeros(3, 4))

        def forward(self, x):
            return torch.nn.functional.prelu(x, slopes(self.p)), other(x, self.p)

    m = Model().eval().requires_grad_(False)
    g = np.random.RandomState(5)
    with torch.no_grad():
        m.p.copy_(torch.tensor(g.uniform(-0.9, 0.9, size=(3, 4))).half().float())
    x = torch.tensor(g.uniform(-1, 1, size=SHAPE)).float().half().float()
    assert torch_error(npuc, traced, m, x) < TOLERANCE
