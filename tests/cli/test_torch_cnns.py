"""npuc on common CNNs written with torch.nn and traced here, with random weights, as a new
user compiles them: a MobileNetV2-shaped network whose depthwise convolutions take padding 0
behind an explicit pad, a ResNet-like network of basic residual blocks with batch norm, a
2 x 2 stride-2 stem pooling, a global mean and a linear head behind a flatten, a
SqueezeNet-shaped network (its expand branches concatenated, pooling windows equal to their
strides) and a U-Net-like encoder-decoder whose skip paths are concatenated. Each
compiles to an NPUB image and to C source a C compiler accepts, whose digest is the model
file's MD5; the driver's operators carry torch's shapes."""
import hashlib
import re
import shutil
import subprocess
import warnings

import numpy as np
import pytest
import torch

from tests.cli.test_torch_mlp_resnet import randomised

nn = torch.nn
F = nn.functional


def conv_bn(cin, cout, kernel=1, stride=1, padding=0, groups=1, act=nn.ReLU6):
    layers = [nn.Conv2d(cin, cout, kernel, stride, padding, groups=groups, bias=False), nn.BatchNorm2d(cout)]
    return nn.Sequential(*layers, act()) if act else nn.Sequential(*layers)


class InvertedResidual(nn.Module):
    """Expansion, a 3 x 3 depthwise convolution of padding 0 behind an explicit zero pad
    (the NPU's depthwise engine runs unpadded windows), projection; the residual when the
    shape allows it."""

    def __init__(self, cin, cout, stride, expand):
        super().__init__()
        hidden = cin * expand
        self.expand = conv_bn(cin, hidden) if expand != 1 else nn.Identity()
        self.depthwise = conv_bn(hidden, hidden, 3, stride, 0, groups=hidden)
        self.project = conv_bn(hidden, cout, act=None)
        self.residual = stride == 1 and cin == cout

    def forward(self, x):
        y = self.project(self.depthwise(F.pad(self.expand(x), [1, 1, 1, 1])))
        return x + y if self.residual else y


class MobileNetV2Shaped(nn.Module):
    """A stem, inverted residual stages of (expansion, channels, repeats, first stride), a
    last 1 x 1 convolution, the global average and a linear classifier."""
    SETTINGS = [(1, 16, 1, 1), (6, 24, 2, 2), (6, 32, 2, 2), (6, 64, 2, 2)]

    def __init__(self, classes=10, settings=SETTINGS, stem=16, last=128):
        super().__init__()
        layers, cin = [conv_bn(3, stem, 3, 2, 1)], stem
        for expand, cout, repeat, stride in settings:
            for i in range(repeat):
                layers.append(InvertedResidual(cin, cout, stride if i == 0 else 1, expand))
                cin = cout
        layers.append(conv_bn(cin, last))
        self.features = nn.Sequential(*layers)
        self.classifier = nn.Sequential(nn.Dropout(0.2), nn.Linear(last, classes))

    def forward(self, x):
        return self.classifier(torch.flatten(F.adaptive_avg_pool2d(self.features(x), 1), 1))


def mobilenet_v2():
    """torchvision's mobilenet_v2 (width 1.0), its depthwise convolutions padded explicitly."""
    settings = [(1, 16, 1, 1), (6, 24, 2, 2), (6, 32, 3, 2), (6, 64, 4, 2), (6, 96, 3, 1), (6, 160, 3, 2),
                (6, 320, 1, 1)]
    return MobileNetV2Shaped(1000, settings, 32, 1280)


class BasicBlock(nn.Module):
    def __init__(self, cin, cout, stride):
        super().__init__()
        self.body = nn.Sequential(conv_bn(cin, cout, 3, stride, 1, act=nn.ReLU), conv_bn(cout, cout, 3, 1, 1, act=None))
        self.down = conv_bn(cin, cout, 1, stride, act=None) if stride != 1 or cin != cout else nn.Identity()

    def forward(self, x):
        return torch.relu(self.body(x) + self.down(x))


class ResNetLike(nn.Module):
    def __init__(self, classes=10):
        super().__init__()
        self.stem = nn.Sequential(conv_bn(3, 16, 3, 2, 1, act=nn.ReLU), nn.MaxPool2d(2, 2))
        self.blocks = nn.Sequential(BasicBlock(16, 16, 1), BasicBlock(16, 32, 2), BasicBlock(32, 64, 2))
        self.head = nn.Linear(64, classes)

    def forward(self, x):
        return self.head(torch.flatten(self.blocks(self.stem(x)).mean([2, 3], keepdim=True), 1))


class Fire(nn.Module):
    """SqueezeNet's fire module: a 1 x 1 squeeze, then 1 x 1 and 3 x 3 expand branches
    joined along the channels."""

    def __init__(self, cin, squeeze, expand):
        super().__init__()
        self.squeeze = nn.Sequential(nn.Conv2d(cin, squeeze, 1), nn.ReLU())
        self.expand1 = nn.Sequential(nn.Conv2d(squeeze, expand, 1), nn.ReLU())
        self.expand3 = nn.Sequential(nn.Conv2d(squeeze, expand, 3, padding=1), nn.ReLU())

    def forward(self, x):
        s = self.squeeze(x)
        return torch.cat([self.expand1(s), self.expand3(s)], 1)


class SqueezeNetShaped(nn.Module):
    """A strided stem, fire modules between poolings whose windows equal their strides, a
    1 x 1 classifier convolution and the global average."""

    def __init__(self, classes=10):
        super().__init__()
        self.features = nn.Sequential(nn.Conv2d(3, 32, 3, 2, 1), nn.ReLU(), nn.MaxPool2d(2, 2), Fire(32, 8, 32),
                                      Fire(64, 8, 32), nn.MaxPool2d(2, 2), Fire(64, 16, 48))
        self.classifier = nn.Sequential(nn.Dropout(0.5), nn.Conv2d(96, classes, 1), nn.ReLU(),
                                        nn.AdaptiveAvgPool2d(1))

    def forward(self, x):
        return torch.flatten(self.classifier(self.features(x)), 1)


def double_conv(cin, cout):
    return nn.Sequential(conv_bn(cin, cout, 3, 1, 1, act=nn.ReLU), conv_bn(cout, cout, 3, 1, 1, act=nn.ReLU))


class UNetLike(nn.Module):
    """Two encoder stages and a bottleneck, then two decoder stages that upsample and join
    the encoder's features of their size (the skip paths) before their convolutions."""

    def __init__(self, classes=3):
        super().__init__()
        self.enc1, self.enc2, self.mid = double_conv(3, 8), double_conv(8, 16), double_conv(16, 32)
        self.pool, self.up = nn.MaxPool2d(2, 2), nn.Upsample(scale_factor=2, mode="nearest")
        self.dec2, self.dec1 = double_conv(32 + 16, 16), double_conv(16 + 8, 8)
        self.out = nn.Conv2d(8, classes, 1)

    def forward(self, x):
        e1 = self.enc1(x)
        e2 = self.enc2(self.pool(e1))
        m = self.mid(self.pool(e2))
        d2 = self.dec2(torch.cat([self.up(m), e2], 1))
        return self.out(self.dec1(torch.cat([self.up(d2), e1], 1)))


NETWORKS = {"mobilenet_v2": MobileNetV2Shaped, "resnet": ResNetLike, "squeezenet": SqueezeNetShaped,
            "unet": UNetLike}


@pytest.fixture(params=sorted(NETWORKS))
def network(request, tmp_path):
    module = randomised(NETWORKS[request.param]())
    x = torch.randn(1, 3, 64, 64)
    path = tmp_path / (request.param + ".pt")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.trace(module, x).save(str(path))
    return request.param, module, x, path


def test_compiles_to_an_image_and_to_c_source_with_the_files_digest(npuc, tmp_path, read_header, network):
    name, module, x, path = network
    status, lines = npuc("--model", path, "--input", "x=1,3,64,64", "-o", name + ".bin")
    assert status == 0, lines
    h, data = read_header(tmp_path / (name + ".bin"))
    assert h["total_bin_size"] == len(data) and h["cmd_size"] > 0 and h["weight_size"] > 0
    assert (h["input_size"], h["output_size"]) == (x.numel() * 2, module(x).numel() * 4)
    status, lines = npuc("--model", path, "--input", "x=1,3,64,64", "-o", name + ".c")
    assert status == 0, lines
    source = (tmp_path / (name + ".c")).read_text()
    digest = hashlib.md5(path.read_bytes()).hexdigest()
    assert re.search(r'pb_md5 = "([0-9a-f]{32})";', source).group(1) == digest
    if shutil.which("cc"):
        subprocess.run(["cc", "-c", name + ".c", "-o", name + ".o"], cwd=tmp_path, check=True)


def test_the_operators_carry_torchs_shapes(config, network):
    name, module, x, path = network
    config.CONFIG_DIR, config.MODEL_FILE, config.INPUT_OPS = str(path.parent), path.name, {"x": [1, 3, 64, 64]}
    from npu_compiler.platform.torch_driver import CompileDriver
    driver = CompileDriver()
    driver.process_ops()
    assert driver._model_md5 == hashlib.md5(path.read_bytes()).hexdigest()
    parcel = driver.pack_into_parcel()
    assert parcel.head["pb_md5"] == driver._model_md5
    types = [op.op_type for op in driver._ops]
    assert [copy.shape for copy in driver._output_ops] == [list(module(x).shape)]
    assert "Flatten" in types or name == "unet"
    if name == "mobilenet_v2":
        pads = [op for op in driver._ops if op.op_type == "Pad"]
        depthwise = [op for op in driver._ops if op.op_type == "DepthwiseConv2d"]
        assert len(pads) == len(depthwise) == 7
        # each pad holds its input channels last and pads the height and width it holds
        assert all(op.data_format == "NS" and op.attrs["padding_size"] == [[0, 0], [1, 1], [1, 1], [0, 0]]
                   for op in pads)
        assert all(op.cmd_type and op.cmd_type[0] == "op" for op in pads)
    elif name == "resnet":
        assert types.count("MaxPool2d") == 1
    else:  # the expand branches and the skip paths are joined
        assert types.count("Concat") == (3 if name == "squeezenet" else 2)


def test_a_module_handed_to_the_driver_has_no_file_digest(config, network):
    name, module, x, path = network
    config.INPUT_OPS = {"x": [1, 3, 64, 64]}
    from npu_compiler.platform.torch_driver import CompileDriver
    driver = CompileDriver()
    config.CONFIG_DIR, config.MODEL_FILE = str(path.parent), path.name
    driver.process_ops()
    assert driver._model_md5 != ""
    driver.process_ops(model=torch.jit.load(str(path)))
    assert driver._model_md5 == ""
