"""A parameter that a layout reader (a convolution, a depthwise or transposed convolution, a
linear layer, a GRU, a PReLU) reads and that another reader reads as its values lie (a join,
a graph output, a slice or select of it as an element-wise operand, a view of it as an
operand): each reader reads the stream of its own key, so npuc's image, run on the
emulator with strict memory (NaN outside the loaded sections), computes torch's result
under the default settings and with COMPRESS, and no line of the compile is a "[BUG] "."""
import numpy as np
import pytest
import torch

from tests.torch.torch_driver.emulated import compiled_like_torch, fp16_parameters

nn = torch.nn

# name: (the module, its input shape, the parameter of it that the other reader reads)
READERS = {
    "conv weight": (lambda: nn.Conv2d(4, 4, 3, padding=1), [1, 4, 5, 5], lambda m: m.weight),
    "conv bias": (lambda: nn.Conv2d(4, 4, 3, padding=1), [1, 4, 5, 5], lambda m: m.bias),
    "depthwise weight": (lambda: nn.Conv2d(4, 4, 3, groups=4), [1, 4, 6, 6], lambda m: m.weight),
    "transposed conv weight": (lambda: nn.ConvTranspose2d(4, 4, 3, 2, 1, 1), [1, 4, 3, 3], lambda m: m.weight),
    "linear weight": (lambda: nn.Linear(8, 8), [3, 8], lambda m: m.weight),
    "linear bias": (lambda: nn.Linear(8, 8), [3, 8], lambda m: m.bias),
    "GRU weight": (lambda: nn.GRU(10, 12, batch_first=True), [1, 6, 10], lambda m: m.weight_hh_l0),
    "PReLU weight": (lambda: nn.PReLU(4), [1, 4, 5, 5], lambda m: m.weight),
}


def _flat(t):
    return t.reshape(1, -1)


# name: the model's result from the layout reader's output y, of `ny` elements, and the
# parameter p, of `np_` elements (counts known before tracing, so the graph computes none)
OTHER_READERS = {
    "torch.cat": lambda y, p, ny, np_: torch.cat([_flat(y), _flat(p)], 1),
    "a graph output": lambda y, p, ny, np_: (y, p),
    "a view as an operand": lambda y, p, ny, np_: _flat(y)[:, :min(ny, np_)] + _flat(p)[:, :min(ny, np_)],
    "a slice at an offset as an operand": lambda y, p, ny, np_: (_flat(y)[:, :min(ny, np_) - 1]
                                                                + _flat(p)[:, 1:min(ny, np_)]),
    "a select as an operand": lambda y, p, ny, np_: (_flat(y)[0, :min(ny, np_ // 2)]
                                                    + p.reshape(2, np_ // 2)[1][:min(ny, np_ // 2)]),
}


class Shared(nn.Module):
    def __init__(self, reader, other):
        super().__init__()
        make, shape, self.param = READERS[reader]
        self.m, self.other, self.gru = make(), OTHER_READERS[other], reader.startswith("GRU")
        with torch.no_grad():
            y = self.m(torch.zeros(*shape))
        self.ny, self.np_ = (y[0] if self.gru else y).numel(), self.param(self.m).numel()

    def forward(self, x):
        y = self.m(x)
        return self.other(y[0] if self.gru else y, self.param(self.m), self.ny, self.np_)


RUNS = [(r, o, c) for r in sorted(READERS) for o in sorted(OTHER_READERS) for c in (False, True)]


@pytest.mark.parametrize("reader, other, compress", RUNS,
                         ids=["%s, %s%s" % (r, o, ", COMPRESS" if c else "") for r, o, c in RUNS])
def test_a_parameter_read_by_a_layout_reader_and_as_it_lies_computes_torchs_result(npuc, tmp_path, monkeypatch, reader,
                                                                                  other, compress):
    shape = READERS[reader][1]
    module = fp16_parameters(Shared(reader, other))
    x = torch.tensor(np.random.RandomState(1).uniform(-1, 1, size=shape)).float().half().float()
    compiled_like_torch(npuc, tmp_path, monkeypatch, module, x, "COMPRESS: %s\n" % ("true" if compress else "false"))
