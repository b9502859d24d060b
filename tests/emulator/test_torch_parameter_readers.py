"""A PyTorch parameter read through a view of it (64 of its values from a flat slice, as
[1, 4, 4, 4]) by a reader that reads a run-time tensor in other models: a reduction, an
absolute value, a permute, an activation, a pooling, an upsampling, a pad, a graph output
of its own, a linear layer's or a matrix product's data operand. The parameter is read by
that reader alone, or beside a convolution or a linear layer that lays it out as a weight.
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
    path, names, want = traced(m, x)
    image = npuc(path, "v120", names, None, None, form="bin")
    outs = emulator.run(str(image), {0: x.numpy()})
    # the outputs one after another, as the image's output region holds them
    got = np.concatenate([np.asarray(o, np.float32).ravel() for o in outs.values()])
    assert relative_error(got, np.concatenate([w.ravel() for w in want])) < TOLERANCE
