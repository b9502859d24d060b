"""npuc on traced models the optimiser rewrites: each refusal is one "[ERROR] " line per
line, the last placing the user's node by module path (as named_modules() names it) and
source line; a linear layer compiles on any rank of input under the default settings."""
import os
import re
import warnings

import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F

HERE = os.path.basename(__file__)


def save(module, path, *example):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.trace(module.eval(), example).save(str(path))
    return path


class BatchNormWithoutAffine(nn.Module):
    """A convolution and a batch norm of running statistics alone (no weight, no bias)."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 3)
        self.register_buffer("mean", torch.rand(8))
        self.register_buffer("var", torch.rand(8) + 0.5)

    def forward(self, x):
        return F.batch_norm(self.conv(x), self.mean, self.var, None, None, False, 0.1, 1e-5)


class LinearBatchNorm1d(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(8, 6)
        self.bn = nn.BatchNorm1d(6)

    def forward(self, x):
        return self.bn(self.fc(x))


class ByVector(nn.Module):
    def __init__(self):
        super().__init__()
        self.w = nn.Parameter(torch.randn(8))

    def forward(self, x):
        return x @ self.w


# model, input shape, settings, the refusal's first line (a pattern), the place: module
# path and node kind
REFUSALS = {
    "batch norm without affine parameters": (
        BatchNormWithoutAffine, [1, 3, 8, 8], "FUSE_BN: true\n",
        r"\[ERROR\] batch norm \S+ cannot fold into the convolution \S+ before it: its weight \(scale\) is None "
        r"\(FUSE_BN folds a batch norm whose weight, bias, running mean and running variance are the module's own; "
        r"leave FUSE_BN off for this model\)$", "forward", "aten::batch_norm"),
    "vector second operand": (
        ByVector, [3, 8], "",
        r"\[ERROR\] MatMul operator \S+: a vector second operand \(\[8\]\) is not compiled: multiply by a one-column "
        r"matrix and drop its dimension, \(x @ w\.unsqueeze\(-1\)\)\.squeeze\(-1\), which computes the same$",
        "forward", "aten::matmul"),
    "linear then batch norm 1-d": (
        LinearBatchNorm1d, [2, 8], "",
        r"\[ERROR\] When the output layout type of the layout permute operator is LayoutRelate, the input "
        r"dimensions of the layout permute operator must be 3 or 4!$", None, "aten::batch_norm"),
}


@pytest.mark.parametrize("case", sorted(REFUSALS))
def test_refusals_after_the_rewrites_name_the_users_node(npuc, tmp_path, case):
    build, shape, settings, first, place, kind = REFUSALS[case]
    save(build(), tmp_path / "m.pt", torch.randn(*shape))
    (tmp_path / "s.yaml").write_text(settings or "{}\n")
    status, lines = npuc("--settings", "s.yaml", "--model", tmp_path / "m.pt", "--input",
                         "x=" + ",".join(map(str, shape)), "-o", "out.bin")
    errors = [line for line in lines if line.startswith("[ERROR]")]
    assert status == 1 and len(errors) == 2 and errors == lines[-2:], lines
    assert all(line.count("[ERROR] ") == 1 for line in errors), errors
    assert re.match(first, errors[0]), errors
    at = re.fullmatch(r"\[ERROR\] at node \S+ \((\S+)\): (\S+) \(.*%s:(\d+)\)" % re.escape(HERE), errors[1])
    assert at and at.group(1) == kind, errors
    if place:
        assert at.group(2) == place, errors
    assert not (tmp_path / "out.bin").exists()


class Linear4d(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(16, 8)

    def forward(self, x):
        return self.fc(x)


class VitMlp(nn.Module):
    """A ViT block's MLP: 768 -> 3072 -> 768 with the quick GELU x·σ(1.702·x)."""

    def __init__(self):
        super().__init__()
        self.fc1, self.fc2 = nn.Linear(768, 3072), nn.Linear(3072, 768)

    def forward(self, x):
        h = self.fc1(x)
        return self.fc2(h * torch.sigmoid(1.702 * h))


def operators(config, path, shape, compress):
    """The operator types the driver compiles the model at `path` to."""
    config.CONFIG_DIR, config.MODEL_FILE = str(path.parent), path.name
    config.INPUT_OPS = {"x": shape}
    config.COMPRESS = compress
    from npu_compiler.platform.torch_driver import CompileDriver
    driver = CompileDriver()
    driver.process_ops()
    return [op.op_type for op in driver._ops]


@pytest.mark.parametrize("build, shape", [(Linear4d, [1, 3, 5, 16]), (VitMlp, [1, 197, 768])],
                         ids=["linear on 4-d", "vit mlp"])
def test_a_linear_layer_compiles_on_any_rank_with_the_default_settings(npuc, tmp_path, build, shape):
    torch.manual_seed(0)
    path = save(build(), tmp_path / "m.pt", torch.randn(*shape))
    status, lines = npuc("--model", path, "--input", "x=" + ",".join(map(str, shape)), "-o", "m.bin")
    assert status == 0 and (tmp_path / "m.bin").stat().st_size > 0, lines


def test_a_linear_layer_on_4_d_data_compiles_as_it_does_with_compress(config, tmp_path):
    """The rewrites leave it a linear layer: the operators are those of COMPRESS true."""
    torch.manual_seed(0)
    path = save(Linear4d(), tmp_path / "m.pt", torch.randn(1, 3, 5, 16))
    assert operators(config, path, [1, 3, 5, 16], False) == operators(config, path, [1, 3, 5, 16], True)
