"""A constant of one value per channel, a parameter or a value computed while compiling (a
frozen batch norm's scale and shift, `b.view(1, C, 1, 1)`), is read by the tensor-vector
form along the channels: it is stored as C values whatever the feature map's size, as
nn.BatchNorm2d's are, and once whatever form the model writes it in."""
import pytest
import torch

from tests.torch.torch_driver.test_shared_weights import compiled

nn = torch.nn


class FrozenBatchNorm(nn.Module):
    """Conv2d(c, c, 1) and a batch norm whose buffers are folded into a scale and a shift in
    forward, as detection backbones freeze it."""

    def __init__(self, c=64):
        super().__init__()
        self.conv = nn.Conv2d(c, c, 1)
        for name in ("weight", "bias", "running_mean", "running_var"):
            self.register_buffer(name, torch.rand(c) + 0.5)

    def forward(self, x):
        scale = self.weight * (self.running_var + 1e-5).rsqrt()
        shift = self.bias - self.running_mean * scale
        return self.conv(x) * scale.reshape(1, -1, 1, 1) + shift.reshape(1, -1, 1, 1)


@pytest.mark.parametrize("side", [8, 32, 64])
def test_a_frozen_batch_norm_takes_the_bytes_of_a_batch_norm_module(save_model, config, side):
    shape = [1, 64, side, side]
    _, module = compiled(save_model, config, nn.Sequential(nn.Conv2d(64, 64, 1), nn.BatchNorm2d(64)), shape)
    _, frozen = compiled(save_model, config, FrozenBatchNorm(), shape)
    assert frozen <= 2 * module, (frozen, module)


class Twice(nn.Module):
    """x * v + v over [1, 4, 6, 6] data, v the 4 values of `p` written as `form`."""

    def __init__(self, form):
        super().__init__()
        self.form = form
        self.p = nn.Parameter(torch.rand(*([1, 4, 1, 1] if form == "parameter" else [4])) + 0.5)

    def forward(self, x):
        v = {"parameter": lambda p: p, "view": lambda p: p.view(1, 4, 1, 1), "reshape": lambda p: p.reshape(1, -1, 1, 1),
             "indexed": lambda p: p[None, :, None, None]}[self.form](self.p)
        return x * v + v


def test_one_value_per_channel_is_stored_once_whatever_its_form(save_model, config):
    shape = [1, 4, 6, 6]
    sizes = {form: compiled(save_model, config, Twice(form), shape)[1] for form in ("parameter", "view", "reshape",
                                                                                      "indexed")}
    assert len(set(sizes.values())) == 1, sizes
    # four values, not the feature map's 144 per reader
    assert sizes["view"] < 2 * 4 * 6 * 6, sizes
