"""A weight that several products or convolutions read (a parameter read in a loop, one
module applied several times, the steps of a decomposed GRU) is laid out once, at one
address every command reads, under the default settings and with COMPRESS; the words, run
on the memory model, compute torch's result."""
import os
import sys
import warnings

import numpy as np
import pytest
import torch

from tests.tensorflow.graphdef_layers import memory_model
from tests.torch.torch_driver.words import Words

nn = torch.nn


class RepeatedWeight(nn.Module):
    """x @ w, n times over: one parameter, n products."""

    def __init__(self, n):
        super().__init__()
        self.w, self.n = nn.Parameter(torch.randn(64, 64) / 8), n

    def forward(self, x):
        for _ in range(self.n):
            x = x @ self.w
        return x


class RepeatedModule(nn.Module):
    """One module applied n times: each call reads its parameters anew."""

    def __init__(self, layer, n):
        super().__init__()
        self.layer, self.n = layer, n

    def forward(self, x):
        for _ in range(self.n):
            x = self.layer(x)
        return x


class GruHead(nn.Module):
    def __init__(self, head=True):
        super().__init__()
        self.gru = nn.GRU(16, 32, batch_first=True)
        self.head = nn.Linear(32, 8) if head else None

    def forward(self, x):
        y = self.gru(x)[0]
        return self.head(y) if self.head is not None else y


def compiled(save_model, config, module, shape, **settings):
    torch.manual_seed(1)
    module = module.eval()
    save_model(module, torch.randn(*shape), inputs={"x": shape})
    for name, value in settings.items():
        setattr(config, name, value)
    from npu_compiler.platform.torch_driver import CompileDriver
    driver = CompileDriver()
    driver.process_ops()
    return driver, driver.pack_into_parcel().head["weight_content_len"]


def weight_addresses(driver):
    """The weight addresses the products' and convolutions' commands read."""
    return {memory_model.relative(op.input_ops[1]) for op in driver._ops if op.op_type in ("Conv2d", "Linear", "MatMul")}


REPEATS = {
    # name: (module of n uses, of one use, input shape, settings)
    "a parameter read by 10 products": (lambda n: RepeatedWeight(n), 10, [1, 64], {}),
    "a parameter read by 10 products, 3 rows": (lambda n: RepeatedWeight(n), 10, [3, 64], {}),
    "a parameter read by 10 products, COMPRESS": (lambda n: RepeatedWeight(n), 10, [1, 64], {"COMPRESS": True}),
    "a linear layer applied 4 times": (lambda n: RepeatedModule(nn.Linear(64, 64), n), 4, [1, 64], {}),
    "a linear layer applied 4 times, COMPRESS": (lambda n: RepeatedModule(nn.Linear(64, 64), n), 4, [1, 64],
                                                  {"COMPRESS": True}),
    "a convolution applied 3 times": (lambda n: RepeatedModule(nn.Conv2d(8, 8, 3, padding=1), n), 3, [1, 8, 8, 8], {}),
}


@pytest.mark.parametrize("name", sorted(REPEATS))
def test_a_weight_read_many_times_is_laid_out_once(save_model, config, name):
    build, n, shape, settings = REPEATS[name]
    torch.manual_seed(0)
    module = build(n)
    _, once = compiled(save_model, config, build(1), shape, **settings)
    driver, weights = compiled(save_model, config, module, shape, **settings)
    assert weights <= 1.5 * once, (weights, once)
    assert len(weight_addresses(driver)) == 1, weight_addresses(driver)
    x = torch.randn(*shape, generator=torch.Generator().manual_seed(2))
    with torch.no_grad():
        want = module(x).numpy().ravel()
    np.testing.assert_allclose(Words().run(driver, x.numpy()), want, rtol=1e-5, atol=1e-5)


def test_a_decomposed_grus_steps_and_a_linear_head_read_each_weight_once(save_model, config):
    """The products of every step are convolutions whether or not a linear layer follows,
    and each weight is laid out once: the GRU and its head take at most half again the
    GRU's weights alone plus the head's."""
    shape = [1, 60, 16]
    _, gru = compiled(save_model, config, GruHead(head=False), shape, DECOMPOSE_GRU=True)
    torch.manual_seed(0)  # the head's weights drawn apart from what the compile before drew
    _, head = compiled(save_model, config, nn.Linear(32, 8), [1, 60, 32])
    torch.manual_seed(0)
    module = GruHead()
    driver, weights = compiled(save_model, config, module, shape, DECOMPOSE_GRU=True)
    assert weights <= 1.5 * (gru + head), (weights, gru, head)
    types = [op.op_type for op in driver._ops]
    assert "MatMul" not in types and "Linear" not in types and "Conv2d" in types, types
    x = torch.randn(*shape, generator=torch.Generator().manual_seed(2))
    with torch.no_grad():
        want = module(x).numpy().ravel()
    np.testing.assert_allclose(Words().run(driver, x.numpy()), want, rtol=1e-4, atol=1e-4)


# ---- npuc's image on the emulator: the compile lets each weight's float values go once it
# is laid out, and every reader after the first reads the codes the first laid out ----

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))),
                     "tools")

EMULATED = {
    "a parameter read by 10 products": (lambda: RepeatedWeight(10), [1, 64], {}),
    "a linear layer applied 4 times, 4 rows": (lambda: RepeatedModule(nn.Linear(64, 64), 4), [4, 64], {}),
    "a linear layer without bias applied 4 times": (lambda: RepeatedModule(nn.Linear(64, 64, bias=False), 4), [1, 64],
                                                    {}),
    "a convolution applied 3 times": (lambda: RepeatedModule(nn.Conv2d(8, 8, 3, padding=1), 3), [1, 8, 8, 8], {}),
    # with COMPRESS its products stay matrix multiplies, whose tile copies the emulator does not run
    "a decomposed GRU of 60 steps and a linear head": (GruHead, [1, 60, 16], {"DECOMPOSE_GRU": "true"}),
}
EMULATED_RUNS = [(name, compress) for name in sorted(EMULATED) for compress in (False, True)
                 if not (compress and "GRU" in name)]


@pytest.mark.parametrize("name, compress", EMULATED_RUNS,
                         ids=["%s%s" % (n, ", COMPRESS" if c else "") for n, c in EMULATED_RUNS])
def test_npucs_image_of_a_shared_weight_computes_torchs_result(npuc, tmp_path, name, compress):
    if TOOLS not in sys.path:
        sys.path.insert(0, TOOLS)
    import emulator
    build, shape, settings = EMULATED[name]
    torch.manual_seed(0)
    module = build().eval()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.trace(module, torch.randn(*shape)).save(str(tmp_path / "m.pt"))
    settings = dict(settings, COMPRESS="true" if compress else "false")
    (tmp_path / "s.yaml").write_text("".join("%s: %s\n" % item for item in settings.items()))
    status, lines = npuc("--model", "m.pt", "--input", "x=" + ",".join(map(str, shape)), "--settings", "s.yaml",
                         "-o", "m.bin")
    assert status == 0, lines
    x = torch.randn(*shape, generator=torch.Generator().manual_seed(2))
    with torch.no_grad():
        want = module(x).numpy()
    (got,) = emulator.run(str(tmp_path / "m.bin"), {0: x.numpy()}).values()
    np.testing.assert_allclose(np.asarray(got).reshape(want.shape), want, atol=2e-2 * max(1.0, np.abs(want).max()))


# ---- one weight read in two layouts: each layout its own stream, readers of one layout sharing it ----

class TiedAutoEncoder(nn.Module):
    """relu(enc(x)) @ enc.weight: the weight read as [out, in] and as [in, out]."""

    def __init__(self, bias):
        super().__init__()
        self.enc = nn.Linear(32, 16, bias=bias)

    def forward(self, x):
        return torch.relu(self.enc(x)) @ self.enc.weight


class LinearAndProduct(nn.Module):
    """fc(x) + x @ fc.weight (`then` False), or F.linear(x, w) @ w (`then` True)."""

    def __init__(self, bias, then=False):
        super().__init__()
        self.fc, self.then = nn.Linear(32, 32, bias=bias), then

    def forward(self, x):
        if self.then:
            return self.fc(x) @ self.fc.weight
        return self.fc(x) + x @ self.fc.weight


class ConvAndLinear(nn.Module):
    """A 1x1 convolution over w.view(8, 8, 1, 1) and a linear layer over w itself."""

    def __init__(self, bias):
        super().__init__()
        self.w = nn.Parameter(torch.randn(8, 8) / 3)
        self.b = nn.Parameter(torch.randn(8)) if bias else None

    def forward(self, x):
        return nn.functional.conv2d(x, self.w.view(8, 8, 1, 1), self.b), nn.functional.linear(x.permute(0, 2, 3, 1),
                                                                                                self.w)


TWO_LAYOUTS = {
    # name: (module, input shape, settings)
    "a tied auto-encoder": (lambda: TiedAutoEncoder(bias=True), [3, 32], {"COMPRESS": "true"}),
    "a tied auto-encoder without bias": (lambda: TiedAutoEncoder(bias=False), [3, 32], {"COMPRESS": "true"}),
    "fc(x) + x @ fc.weight without bias": (lambda: LinearAndProduct(bias=False), [3, 32], {"COMPRESS": "true"}),
    "F.linear(x, w) @ w": (lambda: LinearAndProduct(bias=False, then=True), [3, 32], {"COMPRESS": "true"}),
    "F.linear(x, w) + x @ w on 4-D data": (lambda: LinearAndProduct(bias=False), [1, 2, 3, 32], {}),
    "a convolution and a linear layer over one weight": (lambda: ConvAndLinear(bias=False), [1, 8, 4, 4], {}),
    "a convolution and a linear layer over one weight, COMPRESS": (lambda: ConvAndLinear(bias=False), [1, 8, 4, 4],
                                                                   {"COMPRESS": "true"}),
    "a convolution with a bias and a linear layer over one weight": (lambda: ConvAndLinear(bias=True), [1, 8, 4, 4],
                                                                     {}),
}


@pytest.mark.parametrize("name", sorted(TWO_LAYOUTS))
def test_a_weight_read_in_two_layouts_computes_torchs_result(npuc, tmp_path, name):
    """Every reader reads a stream laid out in its own layout: read in the other's, the
    products computed wrong values (a conv's stream, its bias laid in, was even refused as
    the linear layer's weight)."""
    if TOOLS not in sys.path:
        sys.path.insert(0, TOOLS)
    import emulator
    build, shape, settings = TWO_LAYOUTS[name]
    torch.manual_seed(0)
    module = build().eval()
    x = torch.randn(*shape, generator=torch.Generator().manual_seed(2))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.trace(module, x).save(str(tmp_path / "m.pt"))
    (tmp_path / "s.yaml").write_text("".join("%s: %s\n" % item for item in settings.items()))
    status, lines = npuc("--model", "m.pt", "--input", "x=" + ",".join(map(str, shape)), "--settings", "s.yaml",
                         "-o", "m.bin")
    assert status == 0, lines
    with torch.no_grad():
        want = module(x)
    want = np.concatenate([w.numpy().ravel() for w in (want if isinstance(want, tuple) else (want,))])
    (got,) = emulator.run(str(tmp_path / "m.bin"), {0: x.numpy()}).values()
    np.testing.assert_allclose(np.asarray(got).ravel(), want, atol=2e-2 * max(1.0, np.abs(want).max()))


# ---- each weight stored once per layout its readers need ----

class GruCalls(nn.Module):
    """One GRU module applied n times over, each to the output of the one before."""

    def __init__(self, n):
        super().__init__()
        self.gru, self.n = nn.GRU(8, 8, batch_first=True), n

    def forward(self, x):
        for _ in range(self.n):
            x = self.gru(x)[0]
        return x


class LinearOnACrop(nn.Module):
    """Linear(64, 48) on the data and on its first row (`crop` False: on the data alone)."""

    def __init__(self, crop):
        super().__init__()
        self.fc, self.crop = nn.Linear(64, 48), crop

    def forward(self, x):
        return (self.fc(x), self.fc(x[:1])) if self.crop else self.fc(x)


class Product(nn.Module):
    """x @ w of a [16, 16] parameter, through `w.reshape(16, 16)` or as it stands."""

    def __init__(self, reshaped):
        super().__init__()
        self.w, self.reshaped = nn.Parameter(torch.randn(16, 16) / 4), reshaped

    def forward(self, x):
        return x @ (self.w.reshape(16, 16) if self.reshaped else self.w)


class LinearPlus(nn.Module):
    """fc(x) plus x times the layer's weight read through the user's transpose, in the layer's
    own orientation (`transposed` False: plus x)."""

    def __init__(self, transposed, bias=True):
        super().__init__()
        self.fc, self.transposed = nn.Linear(32, 32, bias=bias), transposed

    def forward(self, x):
        return self.fc(x) + (x @ self.fc.weight.transpose(0, 1) if self.transposed else x)


ONCE_PER_LAYOUT = {
    # name: (module, the module reading each weight once, input shape, settings, the smallest weight's bytes)
    "a GRU module called 3 times": (lambda: GruCalls(3), lambda: GruCalls(1), [1, 5, 8], {"DECOMPOSE_GRU": "true"},
                                    24 * 8 * 2),
    "a linear layer on the data and on a row of it": (lambda: LinearOnACrop(True), lambda: LinearOnACrop(False),
                                                       [300, 64], {"MAX_CACHE_SIZE": 4096}, 48 * 64 * 2),
    "x @ w.reshape(16, 16)": (lambda: Product(True), lambda: Product(False), [4, 16], {}, 16 * 16 * 2),
    "fc(x) + x @ fc.weight.transpose(0, 1)": (lambda: LinearPlus(True), lambda: LinearPlus(False), [3, 32], {},
                                              32 * 32 * 2),
    # the products stay a linear layer and a matrix multiply, which reads the layer's stream
    "fc(x) + x @ fc.weight.transpose(0, 1) without bias, COMPRESS": (
        lambda: LinearPlus(True, bias=False), lambda: LinearPlus(False, bias=False), [3, 32], {"COMPRESS": "true"},
        32 * 32 * 2),
    "fc(x) + x @ fc.weight.transpose(0, 1) without bias, 4-D data": (
        lambda: LinearPlus(True, bias=False), lambda: LinearPlus(False, bias=False), [1, 2, 3, 32], {}, 32 * 32 * 2),
}


@pytest.mark.parametrize("name", sorted(ONCE_PER_LAYOUT))
def test_each_weight_is_stored_once_per_layout(npuc, tmp_path, name):
    """Against the same weights each read once, the image holds no second copy of any
    weight (what else a further read adds, a GRU call's zero state, is smaller than one),
    and it computes torch's result."""
    if TOOLS not in sys.path:
        sys.path.insert(0, TOOLS)
    import emulator
    from emulator.image import load as load_image
    build, reference, shape, settings, weight_bytes = ONCE_PER_LAYOUT[name]
    (tmp_path / "s.yaml").write_text("".join("%s: %s\n" % item for item in settings.items()))
    x = torch.randn(*shape, generator=torch.Generator().manual_seed(2))
    sizes, modules = [], []
    for make, file in ((build, "m"), (reference, "once")):
        torch.manual_seed(0)
        module = make().eval()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            torch.jit.trace(module, x).save(str(tmp_path / (file + ".pt")))
        status, lines = npuc("--model", file + ".pt", "--input", "x=" + ",".join(map(str, shape)), "--settings",
                             "s.yaml", "-o", file + ".bin")
        assert status == 0, lines
        sizes.append(len(load_image(str(tmp_path / (file + ".bin"))).weight))
        modules.append(module)
    assert sizes[0] - sizes[1] < weight_bytes, sizes
    with torch.no_grad():
        want = modules[0](x)
    want = np.concatenate([w.numpy().ravel() for w in (want if isinstance(want, tuple) else (want,))])
    (got,) = emulator.run(str(tmp_path / "m.bin"), {0: x.numpy()}).values()
    np.testing.assert_allclose(np.asarray(got).ravel(), want, atol=2e-2 * max(1.0, np.abs(want).max()))
