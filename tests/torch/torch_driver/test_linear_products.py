"""Linear layers, constant products and batch norms behind them (or alone, over 2-D data),
compiled under the default settings (and FUSE_BN) and run from their command words on the
memory model: the result is torch's."""
import numpy as np
import pytest
import torch

from tests.torch.torch_driver.words import Words

nn = torch.nn


def randomised(module):
    torch.manual_seed(0)
    for m in module.modules():
        if isinstance(m, (nn.BatchNorm1d, nn.BatchNorm2d)):
            with torch.no_grad():
                m.running_mean.uniform_(-1, 1)
                m.running_var.uniform_(0.5, 2.0)
                m.weight.uniform_(0.5, 1.5)
                m.bias.uniform_(-0.5, 0.5)
    return module.eval()


class Then(nn.Module):
    def __init__(self, *layers):
        super().__init__()
        self.layers = nn.Sequential(*layers)

    def forward(self, x):
        return self.layers(x)


class Residual(nn.Module):
    def __init__(self):
        super().__init__()
        self.a, self.b = nn.Linear(16, 16), nn.Linear(16, 16)

    def forward(self, x):
        y = self.a(x)
        return self.b(y) + y


class Head(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv, self.fc1, self.fc2 = nn.Conv2d(3, 4, 3, padding=1), nn.Linear(256, 32), nn.Linear(32, 10)

    def forward(self, x):
        return self.fc2(self.fc1(torch.flatten(torch.relu(self.conv(x)), 1)))


class ByWeight(nn.Module):
    def __init__(self):
        super().__init__()
        self.w = nn.Parameter(torch.randn(16, 4))

    def forward(self, x):
        return x @ self.w


def compiled(save_model, config, module, shape, fuse_bn=False):
    torch.manual_seed(1)
    module = randomised(module)
    save_model(module, torch.randn(*shape), inputs={"x": shape})
    config.FUSE_BN = fuse_bn
    from npu_compiler.platform.torch_driver import CompileDriver
    driver = CompileDriver()
    driver.process_ops()
    driver.pack_into_parcel()
    return module, driver


def check_words(module, driver, shape, atol=1e-5):
    x = torch.randn(*shape, generator=torch.Generator().manual_seed(2))
    with torch.no_grad():
        want = module(x).numpy().ravel()
    got = Words().run(driver, x.numpy())
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=atol)


def types_of(driver):
    return [op.op_type for op in driver._ops]


CASES = {
    # FUSE_BN: the batch norm folds only where its channels are the layer's features (2-D data)
    "fuse, linear 3-d then bn1d": (lambda: Then(nn.Linear(16, 5), nn.BatchNorm1d(5)), [1, 5, 16], True, False),
    "fuse, linear 4-d then bn2d": (lambda: Then(nn.Linear(16, 3), nn.BatchNorm2d(3)), [1, 3, 5, 16], True, False),
    "fuse, counts differ": (lambda: Then(nn.Linear(16, 6), nn.BatchNorm1d(3)), [1, 3, 16], True, False),
    "fuse, linear 2-d then bn1d": (lambda: Then(nn.Linear(16, 5), nn.BatchNorm1d(5)), [4, 16], True, True),
    "fuse, linear bn linear": (lambda: Then(nn.Linear(16, 8), nn.BatchNorm1d(8), nn.Linear(8, 4)), [1, 16], True, True),
    # a batch norm over 2-D data, not folded: its per-feature scale and shift, in the model's order
    "linear then bn1d on one row": (lambda: Then(nn.Linear(16, 16), nn.BatchNorm1d(16)), [1, 16], False, False),
    "linear then bn1d on 2 rows": (lambda: Then(nn.Linear(8, 6), nn.BatchNorm1d(6)), [2, 8], False, False),
    "bn1d alone": (lambda: Then(nn.BatchNorm1d(16)), [1, 16], False, False),
    "fuse, bn1d alone on 4 rows": (lambda: Then(nn.BatchNorm1d(16)), [4, 16], True, False),
    # linear layers back to back
    "two linears": (lambda: Then(nn.Linear(16, 16), nn.Linear(16, 16)), [1, 16], False, None),
    "widening then narrowing": (lambda: Then(nn.Linear(16, 32), nn.Linear(32, 16)), [1, 16], False, None),
    "residual": (Residual, [1, 16], False, None),
    "convolution head": (Head, [1, 3, 8, 8], False, None),
    "two linears on 3 rows": (lambda: Then(nn.Linear(16, 16), nn.Linear(16, 8)), [3, 16], False, None),
    # products of many rows
    "300 rows": (lambda: nn.Linear(16, 8), [1, 300, 16], False, None),
    "1024 rows": (lambda: nn.Linear(64, 32), [1, 1024, 64], False, None),
    "product of 2 x 3 rows": (ByWeight, [2, 3, 16], False, None),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_the_words_compute_torchs_result(save_model, config, name):
    build, shape, fuse_bn, folds = CASES[name]
    module, driver = compiled(save_model, config, build(), shape, fuse_bn)
    types = types_of(driver)
    if folds is not None:
        assert ("FusedBatchNorm" not in types) is folds, types
    check_words(module, driver, shape)


@pytest.mark.parametrize("build, shape, convolutions", [(lambda: nn.Linear(16, 8), [1, 300, 16], 1),
                                                         (lambda: nn.Linear(64, 32), [1, 1024, 64], 1),
                                                         (lambda: nn.Linear(16, 8), [256, 16], 1),
                                                         (ByWeight, [2, 3, 16], 1),
                                                         (lambda: Then(nn.Linear(16, 16), nn.Linear(16, 8)), [3, 16], 2),
                                                         (lambda: nn.Linear(16, 8), [1, 3, 5, 16], 0)],
                         ids=["300 rows", "1024 rows", "256 rows", "2 x 3 rows", "3 rows, two layers", "4-d"])
def test_products_of_2_d_and_3_d_data_are_convolutions(save_model, config, build, shape, convolutions):
    """Whatever the row count; data of another rank stays a linear layer."""
    _, driver = compiled(save_model, config, build(), shape)
    types = types_of(driver)
    assert types.count("Conv2d") == convolutions and types.count("Linear") == (0 if convolutions else 1), types
