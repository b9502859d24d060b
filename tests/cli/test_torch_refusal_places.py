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
    """A convolution and a batch norm of running statistics alone (no weight, no bias); or,
    as the refusal gives the ways round, the same with weight 1 and bias 0, or written out."""

    def __init__(self, form="none"):
        super().__init__()
        self.form = form
        self.conv = nn.Conv2d(3, 8, 3)
        self.register_buffer("mean", torch.rand(8))
        self.register_buffer("var", torch.rand(8) + 0.5)
        self.register_buffer("ones", torch.ones(8))
        self.register_buffer("zeros", torch.zeros(8))

    def forward(self, x):
        y = self.conv(x)
        if self.form == "written":
            return (y - self.mean.view(1, -1, 1, 1)) / torch.sqrt(self.var.view(1, -1, 1, 1) + 1e-5)
        weight, bias = (self.ones, self.zeros) if self.form == "ones" else (None, None)
        return F.batch_norm(y, self.mean, self.var, weight, bias, False, 0.1, 1e-5)


AFFINE_LESS_WAYS = (r"give it weight 1 and bias 0, which computes the same \(a BatchNorm module built with "
                    r"affine=True starts with them; F\.batch_norm takes torch\.ones\(C\) and torch\.zeros\(C\) "
                    r"made outside forward\), or write it out: \(x - mean\.view\(1, -1, 1, 1\)\) / "
                    r"torch\.sqrt\(var\.view\(1, -1, 1, 1\) \+ eps\) on \[N, C, H, W\] data, with "
                    r"mean\.view\(1, -1, 1\) and var\.view\(1, -1, 1\) on \[N, C, L\] and mean\.view\(1, -1\) and "
                    r"var\.view\(1, -1\) on \[N, C\]")
BATCH_STATISTICS = (r"\[ERROR\] a batch norm without running statistics \(track_running_stats=False: its arguments "
                    r"running_mean and running_var are None\) normalises "
                    r"by the batch's own statistics, which the NPU does not compute, and is refused: a batch norm "
                    r"compiles with running statistics, which it normalises by in eval mode: build the module with "
                    r"track_running_stats=True \(the default\) and call eval\(\), or give F\.batch_norm the running "
                    r"mean and variance with training=False$")


def conv_bn_relu(cin, cout, stride=1, groups=1):
    return nn.Sequential(nn.Conv2d(cin, cout, 3, stride, 1, groups=groups, bias=False), nn.BatchNorm2d(cout),
                         nn.ReLU6())


class InvertedResidual(nn.Module):
    """torchvision's MobileNetV2 block: expansion (none for t = 1), padded depthwise, projection."""

    def __init__(self, cin, cout, stride, t):
        super().__init__()
        hidden = cin * t
        layers = [] if t == 1 else [nn.Sequential(nn.Conv2d(cin, hidden, 1, bias=False), nn.BatchNorm2d(hidden),
                                                  nn.ReLU6())]
        layers += [conv_bn_relu(hidden, hidden, stride, hidden), nn.Conv2d(hidden, cout, 1, bias=False),
                   nn.BatchNorm2d(cout)]
        self.conv = nn.Sequential(*layers)
        self.residual = stride == 1 and cin == cout

    def forward(self, x):
        return x + self.conv(x) if self.residual else self.conv(x)


class MobileNetV2Like(nn.Module):
    """MobileNetV2's first blocks in torchvision's module names, with its Linear head."""

    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(conv_bn_relu(3, 16, 2), InvertedResidual(16, 8, 1, 1),
                                      InvertedResidual(8, 16, 2, 6))
        self.classifier = nn.Sequential(nn.Dropout(0.2), nn.Linear(16, 10))

    def forward(self, x):
        return self.classifier(torch.flatten(F.adaptive_avg_pool2d(self.features(x), 1), 1))


class BasicBlock(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.conv1, self.bn1 = nn.Conv2d(c, c, 3, 1, 1, bias=False), nn.BatchNorm2d(c)
        self.conv2, self.bn2 = nn.Conv2d(c, c, 3, 1, 1, bias=False), nn.BatchNorm2d(c)

    def forward(self, x):
        return torch.relu(x + self.bn2(self.conv2(torch.relu(self.bn1(self.conv1(x))))))


class ResNet18Like(nn.Module):
    """ResNet-18's stem (the padded max pool), a basic block and its fc head, in torchvision's names."""

    def __init__(self):
        super().__init__()
        self.conv1, self.bn1, self.relu = nn.Conv2d(3, 8, 7, 2, 3, bias=False), nn.BatchNorm2d(8), nn.ReLU()
        self.maxpool = nn.MaxPool2d(3, 2, 1)
        self.layer1 = nn.Sequential(BasicBlock(8))
        self.avgpool, self.fc = nn.AdaptiveAvgPool2d(1), nn.Linear(8, 10)

    def forward(self, x):
        x = self.layer1(self.maxpool(self.relu(self.bn1(self.conv1(x)))))
        return self.fc(torch.flatten(self.avgpool(x), 1))


class Blocks(nn.Module):
    """Two blocks held in an nn.ModuleList, each a linear layer and a clamp the NPU does not
    make (a bound of 0.5)."""

    def __init__(self):
        super().__init__()
        self.blocks = nn.ModuleList([LinearClamp(), LinearClamp()])

    def forward(self, x):
        for block in self.blocks:
            x = block(x)
        return x


class LinearClamp(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc, self.clamp = nn.Linear(8, 8), nn.Hardtanh(0.0, 0.5)

    def forward(self, x):
        return self.clamp(self.fc(x))


class ByVector(nn.Module):
    def __init__(self):
        super().__init__()
        self.w = nn.Parameter(torch.randn(8))

    def forward(self, x):
        return x @ self.w


class Gru(nn.Module):
    def __init__(self, bidirectional=False):
        super().__init__()
        self.gru = nn.GRU(16, 8, bidirectional=bidirectional)

    def forward(self, x):
        return self.gru(x)[0]



# model, input shape, settings, the refusal's lines before its place (patterns), the place:
# module path and node kind
BIDIRECTIONAL = (r"\[ERROR\] NPU Compiler does not support bidirectional GRU!: its argument bidirectional is True "
                 r"\(GRU \S+\), where the NPU computes one direction \(bidirectional False\) alone$")


REFUSALS = {
    "resnet-18 padded stem pool": (
        ResNet18Like, [1, 3, 32, 32], "", [r"\[ERROR\] MaxPool operator does not support padding!$"],
        "maxpool", "aten::max_pool2d"),
    "batch norm without affine parameters": (
        BatchNormWithoutAffine, [1, 3, 8, 8], "FUSE_BN: true\n",
        [r"\[ERROR\] batch norm \S+ cannot fold into the convolution \S+ before it: its weight \(scale\) is None "
         r"\(a batch norm without weight and bias is refused with FUSE_BN and without it: %s\)$" % AFFINE_LESS_WAYS],
        "forward", "aten::batch_norm"),
    "batch norm without affine parameters, FUSE_BN off": (
        BatchNormWithoutAffine, [1, 3, 8, 8], "",
        [r"\[ERROR\] a batch norm without weight and bias \(affine=False\) is refused: %s$" % AFFINE_LESS_WAYS],
        "forward", "aten::batch_norm"),
    "batch norm of the batch's statistics": (
        lambda: nn.Sequential(nn.Conv2d(3, 8, 1), nn.BatchNorm2d(8, track_running_stats=False)), [1, 3, 8, 8],
        "FUSE_BN: true\n",
        [r"\[ERROR\] batch norm \S+ cannot fold into the convolution \S+ before it: its running mean is None \(a "
         r"batch norm without running statistics normalises by the batch's own statistics and is refused with "
         r"FUSE_BN and without it: a batch norm compiles with running statistics, which it normalises by in eval "
         r"mode: build the module with track_running_stats=True \(the default\) and call eval\(\), or give "
         r"F\.batch_norm the running mean and variance with training=False\)$"],
        "1", "aten::batch_norm"),
    "batch norm of the batch's statistics, FUSE_BN off": (
        lambda: nn.Sequential(nn.Conv2d(3, 8, 1), nn.BatchNorm2d(8, track_running_stats=False)), [1, 3, 8, 8], "",
        [BATCH_STATISTICS], "1", "aten::batch_norm"),
    "vector second operand": (
        ByVector, [3, 8], "",
        [r"\[ERROR\] MatMul operator \S+: a vector second operand \(\[8\]\) is not compiled: multiply by a one-column "
         r"matrix and drop its dimension, \(x @ w\.unsqueeze\(-1\)\)\.squeeze\(-1\), which computes the same$"],
        "forward", "aten::matmul"),
    "decomposed gru of batch 2": (
        Gru, [5, 2, 16], "DECOMPOSE_GRU: true\n",
        [r"\[ERROR\] NPU Compiler GRU operator currently only supports input batch_size == 1!$"], "gru", "aten::gru"),
    "decomposed bidirectional gru": (
        lambda: Gru(bidirectional=True), [5, 1, 16], "DECOMPOSE_GRU: true\n",
        [BIDIRECTIONAL], "gru", "aten::gru"),
}


@pytest.mark.parametrize("case", sorted(REFUSALS))
def test_refusals_after_the_rewrites_name_the_users_node(npuc, tmp_path, case):
    build, shape, settings, before, place, kind = REFUSALS[case]
    save(build(), tmp_path / "m.pt", torch.randn(*shape))
    (tmp_path / "s.yaml").write_text(settings or "{}\n")
    status, lines = npuc("--settings", "s.yaml", "--model", tmp_path / "m.pt", "--input",
                         "x=" + ",".join(map(str, shape)), "-o", "out.bin")
    errors = [line for line in lines if line.startswith("[ERROR]")]
    n = len(before) + 1
    assert status == 1 and len(errors) == n and errors == lines[-n:], lines
    assert all(line.count("[ERROR] ") == 1 for line in errors), errors
    for line, pattern in zip(errors, before):
        assert re.match(pattern, line), (line, pattern)
    at = re.fullmatch(r"\[ERROR\] at node \S+ \((\S+)\): (\S+) \(.*%s:(\d+)\)" % re.escape(HERE), errors[-1])
    assert at and (at.group(1), at.group(2)) == (kind, place), errors
    assert not (tmp_path / "out.bin").exists()


@pytest.mark.parametrize("fuse_bn", [False, True])
@pytest.mark.parametrize("form", ["ones", "written"])
def test_the_ways_round_an_affine_less_batch_norm_compute_the_same_and_compile(npuc, tmp_path, form, fuse_bn):
    refused, way = BatchNormWithoutAffine(), BatchNormWithoutAffine(form)
    way.load_state_dict(refused.state_dict())
    x = torch.randn(1, 3, 8, 8)
    with torch.no_grad():
        torch.testing.assert_close(way.eval()(x), refused.eval()(x))
    save(way, tmp_path / "m.pt", x)
    (tmp_path / "s.yaml").write_text("FUSE_BN: %s\n" % str(fuse_bn).lower())
    status, lines = npuc("--settings", "s.yaml", "--model", tmp_path / "m.pt", "--input", "x=1,3,8,8", "-o", "out.bin")
    assert status == 0, lines[-3:]
    assert (tmp_path / "out.bin").exists()


class Convolution(nn.Module):
    def __init__(self, padding):
        super().__init__()
        self.conv = nn.Conv2d(4, 8, 3, padding=padding)

    def forward(self, x):
        return self.conv(x)


@pytest.mark.parametrize("mode, padding", [("same", 1), ("valid", 0)])
def test_a_convolution_padded_by_mode_is_refused_with_the_padding_that_computes_the_same(npuc, tmp_path, mode,
                                                                                          padding):
    """padding="same" or "valid" traces as aten::_convolution_mode, which has no operator:
    the refusal gives the number that computes the same, and that convolution compiles."""
    refused, way = Convolution(mode), Convolution(padding)
    way.load_state_dict(refused.state_dict())
    x = torch.randn(1, 4, 8, 8)
    with torch.no_grad():
        torch.testing.assert_close(way.eval()(x), refused.eval()(x))
    status, lines = npuc("--model", save(refused, tmp_path / "mode.pt", x), "--input", "x=1,4,8,8", "-o", "out.bin")
    errors = [line for line in lines if line.startswith("[ERROR]")]
    assert status == 1 and len(errors) == 3 and errors == lines[-3:], lines
    assert errors[0].startswith("[ERROR] NPU Complier does not support type aten::_convolution_mode operator")
    assert re.fullmatch(r"\[ERROR\] aten::_convolution_mode \(1 node\): conv \(.*%s:\d+\)" % re.escape(HERE),
                        errors[1]), errors
    assert re.fullmatch(r'\[ERROR\] aten::_convolution_mode "\w+" at conv \(.*%s:\d+\) ' % re.escape(HERE) + re.escape(
        'is a convolution built with padding="same" or "valid": give the padding as a number, which compiles: '
        'padding=k // 2 for an odd kernel size k computes the same as "same", padding=0 as "valid"'), errors[2]), errors
    assert not (tmp_path / "out.bin").exists()
    status, lines = npuc("--model", save(way, tmp_path / "way.pt", x), "--input", "x=1,4,8,8", "-o", "out.bin")
    assert status == 0, lines[-3:]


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


@pytest.mark.parametrize("build, shape, linears", [(Linear4d, [1, 3, 5, 16], 1), (VitMlp, [1, 197, 768], 0)],
                         ids=["linear on 4-d", "vit mlp"])
def test_a_linear_layer_compiles_on_any_rank_with_the_default_settings(npuc, config, tmp_path, build, shape, linears):
    """With COMPRESS false (the default) a layer on 2-D or 3-D data becomes a 1x1 convolution
    whatever its row count; on data of another rank it stays a linear layer."""
    torch.manual_seed(0)
    path = save(build(), tmp_path / "m.pt", torch.randn(*shape))
    status, lines = npuc("--model", path, "--input", "x=" + ",".join(map(str, shape)), "-o", "m.bin")
    assert status == 0 and (tmp_path / "m.bin").stat().st_size > 0, lines
    by_default, compressed = operators(config, path, shape, False), operators(config, path, shape, True)
    assert by_default.count("Linear") == linears and compressed.count("Linear") > 0, (by_default, compressed)
    assert by_default.count("Conv2d") == compressed.count("Linear") - linears


class Twins(nn.Module):
    """Two module lists whose children have the same names and classes: enc.1 and dec.1 are
    both a Sequential, whose child 1 is refused only in dec; a linear head, when asked for,
    has the optimiser rewrite the graph first."""

    def __init__(self, head=False):
        super().__init__()
        block = lambda last: nn.Sequential(nn.Conv2d(4, 4, 3, padding=1), last)
        self.enc = nn.ModuleList([block(nn.ReLU()), block(nn.ReLU())])
        self.dec = nn.ModuleList([block(nn.ReLU()), block(nn.Hardswish())])
        self.head = nn.Linear(256, 4) if head else None

    def forward(self, x):
        for m in list(self.enc) + list(self.dec):
            x = m(x)
        return x if self.head is None else self.head(torch.flatten(x, 1))


class TwinLists(nn.Module):
    """y = b[0](a[0](x)): a padded depthwise convolution in b, a plain one in a."""

    def __init__(self, head=False):
        super().__init__()
        self.a = nn.ModuleList([nn.Conv2d(4, 4, 3, padding=1)])
        self.b = nn.ModuleList([nn.Conv2d(4, 4, 3, padding=1, groups=4)])
        self.head = nn.Linear(256, 4) if head else None

    def forward(self, x):
        y = self.b[0](self.a[0](x))
        return y if self.head is None else self.head(torch.flatten(y, 1))


@pytest.mark.parametrize("build, line", [
    (Twins, r"\[ERROR\] aten::hardswish \(1 node\): dec\.1\.1 \("),
    (lambda: Twins(head=True), r"\[ERROR\] aten::hardswish \(1 node\): dec\.1\.1 \("),
    (TwinLists, r"\[ERROR\] at node \S+ \(aten::_convolution\): b\.0 \("),
    (lambda: TwinLists(head=True), r"\[ERROR\] at node \S+ \(aten::_convolution\): b\.0 \("),
], ids=["enc/dec", "enc/dec, rewritten", "a/b", "a/b, rewritten"])
def test_a_module_in_one_of_twin_containers_is_named_by_its_own_path(npuc, tmp_path, build, line):
    save(build(), tmp_path / "m.pt", torch.randn(1, 4, 8, 8))
    status, lines = npuc("--model", tmp_path / "m.pt", "--input", "x=1,4,8,8", "-o", "out.bin")
    assert status == 1 and any(re.match(line, text) for text in lines), lines


class PoolDepthwiseUpsample(nn.Module):
    """Three refusals of three converters: a padded max pool, a padded depthwise convolution
    and an upsampling by 1.5."""

    def __init__(self):
        super().__init__()
        self.pool = nn.MaxPool2d(3, 2, 1)
        self.dw = nn.Conv2d(8, 8, 3, padding=1, groups=8)
        self.up = nn.Upsample(scale_factor=1.5)

    def forward(self, x):
        return self.up(self.dw(self.pool(x)))


class SupportedThenRefused(nn.Module):
    """Each refused node comes after a node of its kind the NPU runs: a plain convolution
    before the padded depthwise one, a 2 x 2 max pool before the padded one."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(8, 8, 3)
        self.dw = nn.Conv2d(8, 8, 3, padding=1, groups=8)
        self.pool = nn.MaxPool2d(2, 2)
        self.padded_pool = nn.MaxPool2d(3, 2, 1)

    def forward(self, x):
        return self.padded_pool(self.pool(self.dw(self.conv(x))))


class Fire(nn.Module):
    def __init__(self, cin, squeeze, expand):
        super().__init__()
        self.squeeze, self.expand1x1 = nn.Conv2d(cin, squeeze, 1), nn.Conv2d(squeeze, expand, 1)
        self.expand3x3 = nn.Conv2d(squeeze, expand, 3, padding=1)

    def forward(self, x):
        x = torch.relu(self.squeeze(x))
        return torch.cat([torch.relu(self.expand1x1(x)), torch.relu(self.expand3x3(x))], 1)


class SqueezeNetLike(nn.Module):
    """SqueezeNet's layout in torchvision's module names: ceil-mode max pools at features.2
    and features.5, whose last windows hang over their inputs on 17 x 17."""

    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(nn.Conv2d(3, 16, 3, 2), nn.ReLU(), nn.MaxPool2d(3, 2, ceil_mode=True),
                                      Fire(16, 4, 8), Fire(16, 4, 8), nn.MaxPool2d(3, 2, ceil_mode=True),
                                      Fire(16, 4, 8))
        self.classifier = nn.Sequential(nn.Conv2d(16, 10, 1), nn.ReLU(), nn.AdaptiveAvgPool2d(1))

    def forward(self, x):
        return torch.flatten(self.classifier(self.features(x)), 1)


class PoolThenResize(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv, self.pool, self.up = nn.Conv2d(3, 8, 3, padding=1), nn.AdaptiveAvgPool2d((2, 2)), nn.Upsample(size=(5, 5))

    def forward(self, x):
        return self.up(self.pool(self.conv(x)))


class TransposedConvolution(nn.Module):
    def __init__(self):
        super().__init__()
        self.up = nn.ConvTranspose2d(8, 4, 3, stride=2, padding=1)  # (output_padding 0, not stride - 1)

    def forward(self, x):
        return self.up(x)


CLAMP = r"\[ERROR\] The aten::hardtanh node \S+ has max_val 0\.5: the NPU clamps only at a whole max_val of 1 or more!$"
CEIL_MODE = (r"\[ERROR\] The aten::max_pool2d node \S+ pools in ceil_mode to \[1, 16, \d, \d\], but the NPU MaxPool2d "
             r"operator only computes the rounded-down shape \[1, 16, \d, \d\]!$")
ADAPTIVE = r"\[ERROR\] NPU compiler does not support adaptive_avg_pool2d with output_size = \[2, 2\]\.$"
RESIZE = (r"\[ERROR\] The aten::upsample_nearest2d node \S+ gives the output size \[5, 5\]: the NPU UpSampleNearest "
          r"operator only supports a scale_factor, or a size that is a whole multiple of the input's height and width!$")
POOL_PADDING = r"\[ERROR\] MaxPool operator does not support padding!$"
DEPTHWISE_PADDING = [
    r"\[ERROR\] Depthwise Conv2d operator \S+ is not supported! NPU Depthwise Conv2d restriction infomations: "
    r"- Depthwise Conv2d does not support padding;",
    r"\[ERROR\] to compile it, pad explicitly and give the convolution padding=0: "]


# model, input shape, the refusals in graph order: (the lines before the place, the place's
# node kind and module path)
CONVERTER_REFUSALS = {
    "pool, depthwise, upsample": (PoolDepthwiseUpsample, [1, 8, 16, 16], [
        ([POOL_PADDING], "aten::max_pool2d", "pool"),
        (DEPTHWISE_PADDING, "aten::_convolution", "dw"),
        ([r"\[ERROR\] The NPU UpSampleNearest operator \S+ only supports a whole scale factor of 1 or more, but the "
          r"current scale_factor is \[1\.5, 1\.5\]\.$"], "aten::upsample_nearest2d", "up")]),
    # both blocks' padded depthwise convolutions, each after a plain padded one
    "mobilenet v2 padded depthwise": (MobileNetV2Like, [1, 3, 32, 32], [
        (DEPTHWISE_PADDING, "aten::_convolution", "features.1.conv.0.0"),
        (DEPTHWISE_PADDING, "aten::_convolution", "features.2.conv.1.0")]),
    "refused after supported": (SupportedThenRefused, [1, 8, 32, 32], [
        (DEPTHWISE_PADDING, "aten::_convolution", "dw"),
        ([POOL_PADDING], "aten::max_pool2d", "padded_pool")]),
    # twin blocks of an nn.ModuleList, each named by its own place, after the linear layers'
    # rewrites (as convolutions, whatever the row count)
    "two module-list blocks": (Blocks, [2, 8], [([CLAMP], "aten::hardtanh", "blocks.0.clamp"),
                                                ([CLAMP], "aten::hardtanh", "blocks.1.clamp")]),
    "two module-list blocks, one row": (Blocks, [1, 8], [([CLAMP], "aten::hardtanh", "blocks.0.clamp"),
                                                         ([CLAMP], "aten::hardtanh", "blocks.1.clamp")]),
    # the refusals of records (a pooling in ceil mode the NPU does not compute, an adaptive
    # pooling, an upsampling to an output size): each node's own rule gives the shape the
    # walk goes on with
    "squeezenet ceil-mode pools": (SqueezeNetLike, [1, 3, 17, 17], [
        ([CEIL_MODE], "aten::max_pool2d", "features.2"), ([CEIL_MODE], "aten::max_pool2d", "features.5")]),
    "adaptive pool then upsample to a size": (PoolThenResize, [1, 3, 8, 8], [
        ([ADAPTIVE], "aten::adaptive_avg_pool2d", "pool"), ([RESIZE], "aten::upsample_nearest2d", "up")]),
    # a batch norm refused for its parameters records its shape, and the walk goes on
    "affine-less batch norm, then a padded depthwise": (lambda: BatchNormThenDepthwise(affine=False), [1, 3, 8, 8], [
        ([r"\[ERROR\] a batch norm without weight and bias \(affine=False\) is refused: %s$" % AFFINE_LESS_WAYS],
         "aten::batch_norm", "bn"),
        (DEPTHWISE_PADDING, "aten::_convolution", "dw")]),
    # the argument a refused transposed convolution or GRU holds, named in the refusal's own line
    "transposed convolution's output_padding": (TransposedConvolution, [1, 8, 8, 8], [
        ([r"\[ERROR\] TransposedConv2d operator \S+ is not supported! output_padding parameter must be equal to "
          r"\(stride - 1\)\.: its argument output_padding is \[0, 0\], where the NPU computes output_padding "
          r"\[1, 1\] alone$"], "aten::_convolution", "up")]),
    "bidirectional gru": (lambda: Gru(bidirectional=True), [5, 1, 16], [([BIDIRECTIONAL], "aten::gru", "gru")]),
    "batch norm of the batch's statistics, then a padded depthwise": (
        lambda: BatchNormThenDepthwise(track_running_stats=False), [1, 3, 8, 8], [
            ([BATCH_STATISTICS], "aten::batch_norm", "bn"), (DEPTHWISE_PADDING, "aten::_convolution", "dw")]),
}


def assert_refusals_in_order(lines, errors, refusals):
    """`errors` (the "[ERROR]" lines among `lines`) end the output and hold, for each
    refusal (lines before it, the node kind, the model line's place) in order, the lines
    before it and then its place line naming the kind and this file's line of `place`."""
    expected = [pattern for before, _, _ in refusals for pattern in before + [None]]
    assert len(errors) == len(expected) and errors == lines[-len(errors):], lines
    at = iter(refusals)
    for line, pattern in zip(errors, expected):
        if pattern is not None:
            assert re.match(pattern, line), (line, pattern)
            continue
        _, kind, place = next(at)
        placed = re.fullmatch(r"\[ERROR\] at node \S+ \((\S+)\): (\S+) \(.*%s:(\d+)\)" % re.escape(HERE), line)
        assert placed and (placed.group(1), placed.group(2)) == (kind, place), (line, kind, place)


@pytest.mark.parametrize("case", sorted(CONVERTER_REFUSALS))
def test_every_converter_refusal_comes_in_one_pass_in_graph_order(npuc, tmp_path, case):
    build, shape, refusals = CONVERTER_REFUSALS[case]
    save(build(), tmp_path / "m.pt", torch.randn(*shape))
    status, lines = npuc("--model", tmp_path / "m.pt", "--input", "x=" + ",".join(map(str, shape)), "-o", "out.bin")
    errors = [line for line in lines if line.startswith("[ERROR]")]
    assert status == 1, lines
    assert all(line.count("[ERROR] ") == 1 for line in errors), errors
    assert_refusals_in_order(lines, errors, refusals)
    assert not (tmp_path / "out.bin").exists()


class BatchNormThenDepthwise(nn.Module):
    """dw(bn(c(x))): a batch norm refused for its parameters, then a padded depthwise
    convolution, which the walk judges too."""

    def __init__(self, **batch_norm):
        super().__init__()
        self.c = nn.Conv2d(3, 8, 1)
        self.bn = nn.BatchNorm2d(8, **batch_norm)
        self.dw = nn.Conv2d(8, 8, 3, padding=1, groups=8)

    def forward(self, x):
        return self.dw(self.bn(self.c(x)))


class EveryRefusal(nn.Module):
    """A batch norm without weight and bias behind a convolution and a padded depthwise
    convolution behind it; on a parallel branch a batch norm without running statistics
    behind a ReLU (no convolution for FUSE_BN to fold it into) and a padded depthwise
    convolution behind it; on a third a bidirectional GRU."""

    def __init__(self):
        super().__init__()
        self.c = nn.Conv2d(3, 8, 1)
        self.bn = nn.BatchNorm2d(8, affine=False)
        self.dw = nn.Conv2d(8, 8, 3, padding=1, groups=8)
        self.stats = nn.BatchNorm2d(3, track_running_stats=False)
        self.par = nn.Conv2d(3, 3, 3, padding=1, groups=3)
        self.gru = nn.GRU(16, 8, bidirectional=True)

    def forward(self, x, s):
        return self.dw(self.bn(self.c(x))), self.par(self.stats(torch.relu(x))), self.gru(s)[0]




@pytest.mark.parametrize("settings, batch_norm", [
    ("", r"\[ERROR\] a batch norm without weight and bias \(affine=False\) is refused: %s$" % AFFINE_LESS_WAYS),
    # the optimiser's passes collect their refusals, leave the nodes as they were and go on
    ("FUSE_BN: true\nDECOMPOSE_GRU: true\n",
     r"\[ERROR\] batch norm \S+ cannot fold into the convolution \S+ before it: its weight \(scale\) is None \(a "
     r"batch norm without weight and bias is refused with FUSE_BN and without it: %s\)$" % AFFINE_LESS_WAYS),
], ids=["defaults", "FUSE_BN and DECOMPOSE_GRU"])
def test_every_refusal_of_a_model_comes_in_one_compile_past_a_batch_norm_and_the_optimiser(npuc, tmp_path, settings,
                                                                                            batch_norm):
    torch.manual_seed(0)
    module = EveryRefusal().eval()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.trace(module, (torch.randn(1, 3, 8, 8), torch.randn(5, 1, 16))).save(str(tmp_path / "m.pt"))
    (tmp_path / "s.yaml").write_text(settings or "{}\n")
    status, lines = npuc("--settings", "s.yaml", "--model", tmp_path / "m.pt", "--input", "x=1,3,8,8", "--input",
                         "s=5,1,16", "-o", "out.bin")
    errors = [line for line in lines if line.startswith("[ERROR]")]
    refusals = [([batch_norm], "aten::batch_norm", "bn"), (DEPTHWISE_PADDING, "aten::_convolution", "dw"),
                ([BATCH_STATISTICS], "aten::batch_norm", "stats"), (DEPTHWISE_PADDING, "aten::_convolution", "par"),
                ([BIDIRECTIONAL], "aten::gru", "gru")]
    assert status == 1, lines
    assert_refusals_in_order(lines, errors, refusals)
    assert not (tmp_path / "out.bin").exists()


class MBConv(nn.Module):
    """EfficientNet's block in torchvision's names: a padded depthwise 3 x 3, its batch norm
    and SiLU, then a projection."""

    def __init__(self, c):
        super().__init__()
        self.block = nn.Sequential(nn.Sequential(nn.Conv2d(c, c, 3, padding=1, groups=c, bias=False), nn.BatchNorm2d(c),
                                                 nn.SiLU()), nn.Conv2d(c, c, 1))

    def forward(self, x):
        return self.block(x)


class EfficientNetLike(nn.Module):
    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(nn.Conv2d(3, 8, 3, 2, 1), MBConv(8), MBConv(8))
        self.avgpool = nn.AdaptiveAvgPool2d(1)
        self.classifier = nn.Sequential(nn.Dropout(0.2, inplace=True), nn.Linear(8, 10))

    def forward(self, x):
        return self.classifier(torch.flatten(self.avgpool(self.features(x)), 1))


def test_a_refused_kind_comes_with_every_refusal_of_the_known_kinds(npuc, tmp_path):
    """One compile names the in-place dropout (a kind without a converter) and every padded
    depthwise convolution before it, in graph order: the factory's line and the kind's line
    first, then each convolution's refusal with its place."""
    save(EfficientNetLike(), tmp_path / "m.pt", torch.randn(1, 3, 16, 16))
    status, lines = npuc("--model", tmp_path / "m.pt", "--input", "x=1,3,16,16", "-o", "out.bin")
    errors = [line for line in lines if line.startswith("[ERROR]")]
    at = r" \(.*%s:\d+\)$" % re.escape(HERE)
    place = r"\[ERROR\] at node \S+ \(aten::_convolution\): %s" + at
    expected = [r"\[ERROR\] NPU Complier does not support type aten::dropout_ operator, name: \S+$",
                r"\[ERROR\] aten::dropout_ \(1 node\): classifier\.0" + at,
                *DEPTHWISE_PADDING, place % r"features\.1\.block\.0\.0",
                *DEPTHWISE_PADDING, place % r"features\.2\.block\.0\.0"]
    assert status == 1 and len(errors) == len(expected) and errors == lines[-len(errors):], lines
    for line, pattern in zip(errors, expected):
        assert re.match(pattern, line), (line, pattern)
    assert not (tmp_path / "out.bin").exists()
