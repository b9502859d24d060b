"""npuc on traced models of fully connected layers, matrix products and batch norms, with
random weights, as a new user compiles them: an MLP with activations, `x @ W + b` and a
matrix product of two run-time tensors, and a ResNet-like network of basic residual blocks
written with torch.nn (a strided stem convolution with batch norm, a 2 x 2 stride-2 maximum
pooling, batch norms folded into FusedBatchNorm, a global mean and a linear head) at 64 x 64
and 224 x 224; the NPUB image with its header, the operators with torch's shapes, and the C
source a C compiler accepts."""
import shutil
import subprocess
import warnings

import numpy as np
import pytest
import torch

from tests.torch.resnet_block import BasicBlock

nn = torch.nn


class Mlp(nn.Module):
    def __init__(self):
        super().__init__()
        self.layers = nn.Sequential(nn.Linear(32, 64), nn.ReLU(), nn.Linear(64, 48), nn.Sigmoid(),
                                    nn.Linear(48, 16, bias=False), nn.Tanh(), nn.Linear(16, 10))

    def forward(self, x):
        return self.layers(x)


class Affine(nn.Module):
    """x @ W + b, then a product of two run-time tensors."""

    def __init__(self):
        super().__init__()
        self.w = nn.Parameter(torch.randn(24, 40) * 0.2)
        self.b = nn.Parameter(torch.randn(40))

    def forward(self, x, y):
        return torch.relu(x @ self.w + self.b), x @ y


class ResNetLike(nn.Module):
    def __init__(self, classes=10):
        super().__init__()
        self.stem = nn.Sequential(nn.Conv2d(3, 16, 3, 2, 1, bias=False), nn.BatchNorm2d(16), nn.ReLU(),
                                  nn.MaxPool2d(2, 2))
        self.blocks = nn.Sequential(BasicBlock(16, 16, 1), BasicBlock(16, 32, 2), BasicBlock(32, 64, 2))
        self.head = nn.Linear(64, classes)

    def forward(self, x):
        return self.head(self.blocks(self.stem(x)).mean([2, 3]))


def randomised(model):
    """Random weights and batch-norm statistics (a trained network's are not zeros and ones)."""
    torch.manual_seed(0)
    for m in model.modules():
        if isinstance(m, nn.BatchNorm2d):
            m.running_mean.uniform_(-0.5, 0.5)
            m.running_var.uniform_(0.5, 2.0)
            m.weight.data.uniform_(0.5, 1.5)
            m.bias.data.uniform_(-0.2, 0.2)
    return model.eval()


def save(model, path, *example):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.trace(model, example).save(str(path))
    return path


def arg(name, shape):
    return ["--input", "%s=%s" % (name, ",".join(map(str, shape)))]


MODELS = {
    "mlp": (Mlp, [("x", [1, 32])]),
    "affine": (Affine, [("x", [3, 24]), ("y", [24, 8])]),
    "resnet64": (ResNetLike, [("x", [1, 3, 64, 64])]),
    "resnet224": (ResNetLike, [("x", [1, 3, 224, 224])]),
}


@pytest.fixture(params=sorted(MODELS))
def model(request, tmp_path):
    cls, inputs = MODELS[request.param]
    torch.manual_seed(1)
    module = randomised(cls())
    examples = [torch.randn(shape) for _, shape in inputs]
    path = save(module, tmp_path / (request.param + ".pt"), *examples)
    return request.param, module, inputs, examples, path


def test_compiles_to_an_image_and_to_c_source(npuc, tmp_path, read_header, model):
    name, module, inputs, examples, path = model
    args = sum((arg(n, s) for n, s in inputs), [])
    status, lines = npuc("--model", path, *args, "-o", name + ".bin")
    assert status == 0, lines
    h, data = read_header(tmp_path / (name + ".bin"))
    with torch.no_grad():
        outs = module(*examples)
    outs = outs if isinstance(outs, tuple) else (outs,)
    assert h["total_bin_size"] == len(data) and h["cmd_size"] > 0 and h["weight_size"] > 0
    assert (h["input_size"], h["output_size"]) == (sum(int(np.prod(s)) for _, s in inputs) * 2,
                                                   sum(o.numel() for o in outs) * 4)
    status, lines = npuc("--model", path, *args, "--format", "c_code", "-o", name + ".c")
    assert status == 0, lines
    if shutil.which("cc"):
        subprocess.run(["cc", "-c", name + ".c", "-o", name + ".o"], cwd=tmp_path, check=True)


def test_operators_and_folds_with_torchs_shapes(config, model):
    name, module, inputs, examples, path = model
    config.CONFIG_DIR, config.MODEL_FILE = str(path.parent), path.name
    config.INPUT_OPS = {n: s for n, s in inputs}
    config.COMPRESS = True  # the matrix products stay themselves (off, they are rewritten as convolutions)
    from npu_compiler.platform.torch_driver import CompileDriver
    driver = CompileDriver()
    driver.process_ops()
    types = [op.op_type for op in driver._ops]
    assert "TempBatchNorm" not in types and "Add" not in types or name.startswith("resnet")
    with torch.no_grad():
        outs = module(*examples)
    outs = outs if isinstance(outs, tuple) else (outs,)
    assert [copy.shape for copy in driver._output_ops] == [list(o.shape) for o in outs]
    computing = [op for op in driver._ops if op.op_type in ("Linear", "MatMul", "MatMulBiasAdd", "FusedBatchNorm")]
    assert computing and all(op.cmd_type for op in computing)
    if name == "mlp":
        assert types.count("Linear") == 4
    elif name == "affine":
        (fused,) = [op for op in driver._ops if op.op_type == "MatMulBiasAdd"]
        (product,) = [op for op in driver._ops if op.op_type == "MatMul"]
        assert fused._frozen_weight and not product._frozen_weight and product.tmp_size >= 0
    else:
        bns = [m for m in module.modules() if isinstance(m, nn.BatchNorm2d)]
        assert types.count("FusedBatchNorm") == len(bns) and types.count("Linear") == 1
