"""The driver's graph-optimiser pass: each rewrite behind its setting, the rewritten model
computing what the traced one does, and whole networks compiled from npuc."""
import shutil
import subprocess
import warnings
import weakref

import pytest
import torch

from npu_compiler.v150.torch_layers import _UNBUILT_NODE_KINDS


def needs(*kinds):
    """Skips a case until the families of `kinds` are built."""
    missing = sorted(set(kinds) & set(_UNBUILT_NODE_KINDS))
    return pytest.mark.skipif(bool(missing), reason="waits for " + ", ".join(missing))


def randomised(bn):
    with torch.no_grad():
        bn.running_mean.normal_(0, 0.2)
        bn.running_var.uniform_(0.5, 2.0)
        bn.weight.uniform_(0.5, 1.5)
        bn.bias.normal_(0, 0.2)
    return bn


def conv_bn(cin, cout, stride=1, groups=1, act=torch.nn.ReLU):
    return torch.nn.Sequential(torch.nn.Conv2d(cin, cout, 3, stride, 1, groups=groups, bias=False),
                               randomised(torch.nn.BatchNorm2d(cout)), act())


class Residual(torch.nn.Module):
    def __init__(self, c):
        super().__init__()
        self.a = conv_bn(c, c)
        self.b = torch.nn.Sequential(torch.nn.Conv2d(c, c, 3, 1, 1, bias=False), randomised(torch.nn.BatchNorm2d(c)))

    def forward(self, x):
        return torch.relu(self.b(self.a(x)) + x)


class ResNetLike(torch.nn.Module):
    """A stem, two residual stages and the pooled features (no classifier)."""

    def __init__(self):
        super().__init__()
        self.stem = conv_bn(3, 16, stride=2)
        self.stage1 = Residual(16)
        self.down = conv_bn(16, 32, stride=2)
        self.stage2 = Residual(32)
        self.pool = torch.nn.AdaptiveAvgPool2d(1)

    def forward(self, x):
        return self.pool(self.stage2(self.down(self.stage1(self.stem(x)))))


class InvertedResidual(torch.nn.Module):
    def __init__(self, c, expand=4):
        super().__init__()
        hidden = c * expand
        # the NPU's depthwise convolution runs unpadded windows: the border is a pad node
        self.block = torch.nn.Sequential(
            torch.nn.Conv2d(c, hidden, 1, bias=False), randomised(torch.nn.BatchNorm2d(hidden)), torch.nn.ReLU6(),
            torch.nn.ZeroPad2d(1), torch.nn.Conv2d(hidden, hidden, 3, groups=hidden, bias=False),
            randomised(torch.nn.BatchNorm2d(hidden)), torch.nn.ReLU6(),
            torch.nn.Conv2d(hidden, c, 1, bias=False), randomised(torch.nn.BatchNorm2d(c)))

    def forward(self, x):
        return x + self.block(x)


class MobileNetV2Shaped(torch.nn.Module):
    """MobileNetV2's stem and inverted residual blocks (depthwise 3x3 between 1x1
    expansions and projections), pooled."""

    def __init__(self):
        super().__init__()
        self.features = torch.nn.Sequential(conv_bn(3, 16, stride=2, act=torch.nn.ReLU6), InvertedResidual(16),
                                            InvertedResidual(16))
        self.pool = torch.nn.AdaptiveAvgPool2d(1)

    def forward(self, x):
        return self.pool(self.features(x))


def save(module, path, shape):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        traced = torch.jit.trace(module.eval(), torch.randn(*shape))
    traced.save(str(path))
    return traced


def compile_with(driver, config, tmp_path, module, shape, **settings):
    traced = save(module, tmp_path / "model.pt", shape)
    config.CONFIG_DIR, config.MODEL_FILE, config.INPUT_OPS = str(tmp_path), "model.pt", {"x": shape}
    for name, value in settings.items():
        setattr(config, name, value)
    driver.process_ops()
    return traced


def computes_the_same(driver, traced, shape):
    for _ in range(3):
        x = torch.randn(*shape)
        want, got = traced(x), driver.script_module(x)
        assert torch.allclose(got, want, atol=1e-4, rtol=1e-4)


NETWORKS = [ResNetLike, pytest.param(MobileNetV2Shaped, marks=needs("aten::pad"))]


@pytest.mark.parametrize("network", NETWORKS)
def test_fuse_bn_leaves_no_batch_norm(driver, config, tmp_path, network):
    torch.manual_seed(0)
    shape = [1, 3, 32, 32]
    traced = compile_with(driver, config, tmp_path, network(), shape, FUSE_BN=True)
    kinds = {n.kind() for n in driver.graph.nodes()}
    assert "aten::batch_norm" not in kinds and "aten::_convolution" in kinds
    assert not [op for op in driver._ops if "BatchNorm" in op.op_type]
    computes_the_same(driver, traced, shape)
    assert driver.stage_seconds["rewrites"] >= 0


@pytest.mark.parametrize("network", NETWORKS)
def test_npuc_compiles_the_folded_network_to_an_image_and_c_source(npuc, tmp_path, read_header, network):
    torch.manual_seed(0)
    save(network(), tmp_path / "net.pt", [1, 3, 32, 32])
    (tmp_path / "s.yaml").write_text("FUSE_BN: true\n")
    status, lines = npuc("--model", "net.pt", "--input", "x=1,3,32,32", "--settings", "s.yaml", "-o", "net.bin")
    assert status == 0, lines
    h, data = read_header(tmp_path / "net.bin")
    assert h["total_bin_size"] == len(data) and h["cmd_size"] > 0
    status, lines = npuc("--model", "net.pt", "--input", "x=1,3,32,32", "--settings", "s.yaml", "-o", "net.c")
    assert status == 0, lines
    if shutil.which("cc"):
        subprocess.run(["cc", "-c", "net.c", "-o", "net.o"], cwd=tmp_path, check=True)


def test_a_model_no_pass_rewrites_compiles_as_it_was_loaded(driver, config, tmp_path, capsys):
    module = torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3), torch.nn.ReLU())
    traced = compile_with(driver, config, tmp_path, module, [1, 3, 8, 8])
    assert [n.kind() for n in driver.graph.nodes()] == [n.kind() for n in traced.inlined_graph.nodes()]
    # the weight survey's advice for the configured cache of 0 bytes, and its decision
    assert "Cache size 0 is too small to move weights" in capsys.readouterr().out
    assert config.USE_WEIGHT_CACHE is False


def test_a_model_no_pass_edits_gets_no_working_copy(driver, config, tmp_path, monkeypatch):
    """The survey alone reads the loaded module where it stands: no save and load of the
    weights (the working copy) is made for it."""
    import npu_compiler.v120.torch_rewrite as torch_rewrite

    def no_copy(module):
        raise AssertionError("a working copy was made")

    monkeypatch.setattr(torch_rewrite, "optimize_graph", no_copy)
    # a cache too small for any weight: the survey decides against it and no split runs (with
    # the cache, the splits of a convolution larger than it edit the graph on a working copy)
    module = torch.nn.Sequential(torch.nn.Conv2d(16, 64, 3, padding=1), torch.nn.ReLU())
    config.USE_WEIGHT_CACHE = True
    traced = compile_with(driver, config, tmp_path, module, [1, 16, 8, 8], MAX_CACHE_SIZE=0)
    assert config.USE_WEIGHT_CACHE is False
    computes_the_same(driver, traced, [1, 16, 8, 8])


def test_the_cache_decision_follows_max_cache_size(driver, config, tmp_path):
    module = torch.nn.Sequential(torch.nn.Conv2d(16, 64, 3, padding=1), torch.nn.ReLU())
    traced = compile_with(driver, config, tmp_path, module, [1, 16, 8, 8], MAX_CACHE_SIZE=2900)
    assert config.USE_WEIGHT_CACHE is True
    computes_the_same(driver, traced, [1, 16, 8, 8])


@needs("aten::cat")
def test_a_convolution_larger_than_the_cache_is_split(driver, config, tmp_path):
    module = torch.nn.Sequential(torch.nn.Conv2d(16, 64, 3, padding=1), torch.nn.ReLU())
    traced = compile_with(driver, config, tmp_path, module, [1, 16, 8, 8], MAX_CACHE_SIZE=2900)
    kinds = [n.kind() for n in driver.graph.nodes()]
    assert kinds.count("aten::_convolution") == 8 and "aten::cat" in kinds  # 10 channels fit: parts of 8
    computes_the_same(driver, traced, [1, 16, 8, 8])


class Mlp(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.a, self.b = torch.nn.Linear(64, 32), torch.nn.Linear(32, 10)

    def forward(self, x):
        return self.b(torch.relu(self.a(x)))


@needs("aten::linear", "aten::matmul", "aten::reshape")
@pytest.mark.parametrize("shape, convolutions", [([1, 64], 2), ([4, 64], 2), ([1, 2, 3, 64], 0)],
                         ids=["one row", "four rows", "4-d"])
def test_with_compress_off_linears_of_2_d_and_3_d_data_compile_as_convolutions(npuc, driver, config, tmp_path, shape,
                                                                              convolutions):
    """A linear layer of 2-D or 3-D data becomes a 1x1 convolution whatever its row count; on
    data of another rank it stays a linear layer."""
    traced = compile_with(driver, config, tmp_path, Mlp(), shape, COMPRESS=False)
    kinds = [n.kind() for n in driver.graph.nodes()]
    assert "aten::matmul" not in kinds and kinds.count("aten::_convolution") == convolutions
    assert kinds.count("aten::linear") == 2 - convolutions
    computes_the_same(driver, traced, shape)
    status, lines = npuc("--model", tmp_path / "model.pt", "--input", "x=" + ",".join(map(str, shape)), "-o", "mlp.bin")
    assert status == 0, lines


class TwoLayerGru(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.gru = torch.nn.GRU(16, 8, 2)

    def forward(self, x):
        return self.gru(x)[0]


@needs("aten::matmul", "aten::split", "aten::cat")
def test_decompose_gru_compiles_a_two_layer_gru(npuc, driver, config, tmp_path):
    traced = compile_with(driver, config, tmp_path, TwoLayerGru(), [5, 1, 16], DECOMPOSE_GRU=True)
    assert "aten::gru" not in [n.kind() for n in driver.graph.nodes()]
    computes_the_same(driver, traced, [5, 1, 16])
    (tmp_path / "s.yaml").write_text("DECOMPOSE_GRU: true\n")
    status, lines = npuc("--model", tmp_path / "model.pt", "--input", "x=5,1,16", "--settings", "s.yaml",
                         "-o", "gru.bin")
    assert status == 0, lines


def test_decompose_gru_is_off_by_default(driver, config, tmp_path):
    assert config.DECOMPOSE_GRU is False
    compile_with(driver, config, tmp_path, TwoLayerGru(), [5, 1, 16])
    assert "aten::gru" in [n.kind() for n in driver.graph.nodes()]
    assert [op.op_type for op in driver._ops].count("Gru") == 1


class LoneBatchNorm(torch.nn.Module):
    """A batch norm that reads the input, not a layer: FUSE_BN folds nothing."""

    def __init__(self):
        super().__init__()
        self.bn, self.conv = randomised(torch.nn.BatchNorm2d(8)), torch.nn.Conv2d(8, 8, 3, padding=1)

    def forward(self, x):
        return self.conv(torch.relu(self.bn(x)))


class Copies:
    """Every TorchScript module torch.jit.load makes and every save, with, at each load, how
    many of the loaded copies are still alive: a copy is, while its module or any of its
    weights is (a state dictionary or a value read of it holds them)."""

    def __init__(self, monkeypatch):
        self.loaded, self.alive_at_load, self.saves = [], [], 0
        load, save = torch.jit.load, torch.jit.RecursiveScriptModule.save

        def watched_load(*args, **kwargs):
            self.alive_at_load.append(self.alive())
            module = load(*args, **kwargs)
            # weak references to the weights' storages (biases and statistics left out: the
            # commands read a bias's values to the end), which torch's own objects hold too
            storages = [t.untyped_storage()._weak_ref() for t in module.state_dict().values() if t.dim() > 1]
            self.loaded.append((weakref.ref(module), storages))
            return module

        def watched_save(module, *args, **kwargs):
            self.saves += 1
            return save(module, *args, **kwargs)
        monkeypatch.setattr(torch.jit, "load", watched_load)
        monkeypatch.setattr(torch.jit.RecursiveScriptModule, "save", watched_save)

    def alive(self):
        return sum(module() is not None or not all(map(torch.UntypedStorage._expired, storages))
                   for module, storages in self.loaded)

    def close(self):
        for _, storages in self.loaded:
            for weak in storages:
                torch.UntypedStorage._free_weak_ref(weak)


COPY_CASES = [
    pytest.param(ResNetLike, [1, 3, 32, 32], {"FUSE_BN": True}, id="fuse_bn"),
    pytest.param(LoneBatchNorm, [1, 8, 8, 8], {"FUSE_BN": True}, id="nothing_folds"),
    pytest.param(Mlp, [1, 64], {"COMPRESS": False}, id="linears",
                 marks=needs("aten::linear", "aten::matmul", "aten::reshape")),
    pytest.param(TwoLayerGru, [5, 1, 16], {"DECOMPOSE_GRU": True}, id="gru",
                 marks=needs("aten::matmul", "aten::split", "aten::cat")),
    pytest.param(lambda: torch.nn.Sequential(torch.nn.Conv2d(16, 64, 3, padding=1), torch.nn.ReLU()), [1, 16, 8, 8],
                 {"MAX_CACHE_SIZE": 2900}, id="cache_split", marks=needs("aten::cat")),
]


@pytest.mark.parametrize("network, shape, settings", COPY_CASES)
def test_each_load_of_the_model_finds_one_copy_at_most_and_the_compile_keeps_none(
        driver, config, tmp_path, monkeypatch, capsys, network, shape, settings):
    """With the collector off, as npuc compiles: the passes work on the module the compile
    loaded, evaluate it where it stands and hand their work on in it, nothing saved or loaded
    again (a model nothing rewrote is loaded from the file again, its first copy gone
    before); the loads and saves counted under VERBOSE are those made; a compile that keeps
    no graph lets its module go."""
    torch.manual_seed(0)
    save(network(), tmp_path / "model.pt", shape)
    config.CONFIG_DIR, config.MODEL_FILE, config.INPUT_OPS = str(tmp_path), "model.pt", {"x": shape}
    for name, value in settings.items():
        setattr(config, name, value)
    config.VERBOSE = True
    copies = Copies(monkeypatch)
    file_loads = 2 if network is LoneBatchNorm else 1  # a model nothing rewrote is loaded again
    try:
        driver.process_ops(keep_graph=False)
        # the file alone (twice where nothing was rewritten), never saved
        assert (len(copies.loaded), copies.saves) == (file_loads, 0)
        assert max(copies.alive_at_load) <= 1, copies.alive_at_load
        assert driver.script_module is None and all(module() is None for module, _ in copies.loaded)
    finally:
        copies.close()
    line = [l for l in capsys.readouterr().out.splitlines() if l.startswith("[INFO] the model was loaded")]
    times = {1: "once", 2: "twice"}
    counted = lambda n: times.get(n, "%d times" % n)
    assert line == ["[INFO] the model was loaded %s and saved %s: the model file %s, the graph optimiser's copies "
                    "%d loads and %d saves" % (counted(len(copies.loaded)), counted(copies.saves),
                                               counted(file_loads), len(copies.loaded) - file_loads, copies.saves)]
