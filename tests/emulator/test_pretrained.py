"""A trained network from the model hub: ResNet-18 with the ImageNet weights of
timm/resnet18.a1_in1k, written with torch.nn, traced, compiled by npuc and run on the
emulator beside torch's own result. Trained weights and activations spread wider than
random ones (batch norms folded into large scales, logits of ten and more), so this is the
check that fp16 storage and folding hold on a model as users deploy it.

The stem's pool is 2x2 with stride 2: the target's max pool takes no padding and a kernel
equal to its stride, where torchvision's ResNet pools 3x3, stride 2, padding 1."""
import numpy as np
import pytest
import torch

import emulator
from tests.emulator.conftest import relative_error
from tests.torch.resnet_block import BasicBlock

nn = torch.nn


class ResNet18(nn.Module):
    """The parameter names are timm's, so its state dict loads strictly."""

    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 64, 7, 2, 3, bias=False)
        self.bn1 = nn.BatchNorm2d(64)
        self.maxpool = nn.MaxPool2d(2, 2)
        inputs = 64
        for k, outputs in enumerate([64, 128, 256, 512]):
            stride = 1 if k == 0 else 2
            setattr(self, f"layer{k + 1}", nn.Sequential(BasicBlock(inputs, outputs, stride),
                                                         BasicBlock(outputs, outputs, 1)))
            inputs = outputs
        self.fc = nn.Linear(512, 1000)

    def forward(self, x):
        x = self.maxpool(torch.relu(self.bn1(self.conv1(x))))
        x = self.layer4(self.layer3(self.layer2(self.layer1(x))))
        return self.fc(torch.flatten(nn.functional.adaptive_avg_pool2d(x, 1), 1))


@pytest.fixture(scope="module")
def resnet18():
    from huggingface_hub import hf_hub_download
    from safetensors.torch import load_file
    model = ResNet18().eval()
    model.load_state_dict(load_file(hf_hub_download("timm/resnet18.a1_in1k", "model.safetensors")), strict=True)
    return model


def test_pretrained_resnet18_matches_torch(npuc, traced, resnet18):
    # an image of smooth structure, as photographs have, rather than white noise
    rng = np.random.default_rng(0)
    plane = np.cumsum(np.cumsum(rng.standard_normal((3, 224, 224)), 1), 2)
    x = torch.from_numpy(((plane - plane.mean()) / plane.std()).astype(np.float32)[None])
    path, names, (want,) = traced(resnet18, x)
    (got,) = emulator.run(npuc(path, "v120", names, form="bin"), {0: x.numpy()}, limit=10_000_000).values()
    got = np.asarray(got).reshape(want.shape)
    assert relative_error(got, want) < 1e-2
    assert set(np.argsort(got[0])[-5:]) == set(np.argsort(want[0])[-5:])
