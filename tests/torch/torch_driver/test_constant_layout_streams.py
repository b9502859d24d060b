"""A parameter that arithmetic readers read in layouts their converters choose (given the
other operand's rank, broadcast to its shape) and that other readers read through views of
it: readers of the same values in their order share the parameter's one stream, whatever
rank each reads them at, and a layout of other values (a broadcast) is a stream of its own.
npuc's image, run on the emulator with strict memory, computes torch's result, and its
weights hold each stream once: the bytes of the parameter's values per layout of them that
holds other values, and nothing more."""
import numpy as np
import pytest
import torch

from tests.torch.torch_driver.emulated import compiled_like_torch

nn = torch.nn


class Reads(nn.Module):
    def __init__(self, fn, shape):
        super().__init__()
        self.p = nn.Parameter(torch.zeros(*shape))
        self.fn = fn

    def forward(self, x):
        return self.fn(self.p, x)


# name: (the model's result from the parameter p and the input x, p's shape, x's shape, the
# element counts of the streams the weights hold: one per layout of other values)
FORMS = {
    "a product, and a sum of a view": (lambda p, x: (x * p) + p.view(4, 8, 8), (4, 8, 8), (1, 4, 8, 8), [256]),
    "a sum of a view of a view, and a product": (lambda p, x: (x + p.view(1, 256).view(1, 4, 8, 8)) * p, (4, 8, 8),
                                                 (1, 4, 8, 8), [256]),
    "a vector given the rank by two readers": (lambda p, x: (x + p) * p.view(1, 8), (8,), (3, 8), [8]),
    "a product and the parameter as an output": (lambda p, x: (x * p, p), (4, 8, 8), (1, 4, 8, 8), [256]),
    "channel vectors of two ranks": (lambda p, x: (x * p.view(4, 1, 1)) + p.view(1, 4, 1, 1), (4,), (1, 4, 8, 8),
                                     [4]),
    "a channel vector read by a sum and a difference": (lambda p, x: (x + p) - x * p, (4, 1, 1), (1, 4, 8, 8), [4]),
    "a broadcast beside the values": (lambda p, x: (x + p, x[:, :1] * p), (1, 1, 8, 8), (1, 4, 8, 8), [4 * 64, 64]),
    "two readers of one broadcast": (lambda p, x: (x + p) * (x - p), (1, 1, 8, 8), (1, 4, 8, 8), [4 * 64]),
}


def _prepared(module):
    """The parameter drawn from uniform(-0.5, 0.5), rounded to fp16."""
    with torch.no_grad():
        for q in module.parameters():
            q.copy_(torch.tensor(np.random.RandomState(0).uniform(-0.5, 0.5, size=tuple(q.shape))).float().half().float())
    return module.eval()


def _stream_bytes(elements):
    """The bytes of fp16 streams of those element counts, one behind the other, each from a
    64-byte boundary."""
    end = 0
    for n in elements:
        end = -(-end // 64) * 64 + 2 * n
    return end


@pytest.mark.parametrize("form", sorted(FORMS))
def test_each_layout_of_a_parameter_is_one_stream_and_the_image_computes_torchs_result(npuc, tmp_path, monkeypatch,
                                                                                      form):
    fn, shape, x_shape, streams = FORMS[form]
    module = _prepared(Reads(fn, shape))
    x = torch.tensor(np.random.RandomState(1).uniform(-1, 1, size=x_shape)).float().half().float()
    weights = compiled_like_torch(npuc, tmp_path, monkeypatch, module, x)
    assert weights == _stream_bytes(streams), (weights, streams)
