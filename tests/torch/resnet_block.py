"""The basic residual block of a ResNet, written with torch.nn under timm's parameter names
(conv1, bn1, conv2, bn2 and the shortcut's `downsample`), so a state dict of timm's loads
into a network built of it strictly; the CLI tests build random ResNets of it too."""
import torch

nn = torch.nn


class BasicBlock(nn.Module):
    """Two 3x3 convolutions with batch norms, the input added back (through a strided 1x1
    convolution and batch norm where the stride or the width changes), then ReLU."""

    def __init__(self, inputs, outputs, stride):
        super().__init__()
        self.conv1 = nn.Conv2d(inputs, outputs, 3, stride, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(outputs)
        self.conv2 = nn.Conv2d(outputs, outputs, 3, 1, 1, bias=False)
        self.bn2 = nn.BatchNorm2d(outputs)
        self.downsample = None
        if stride != 1 or inputs != outputs:
            self.downsample = nn.Sequential(nn.Conv2d(inputs, outputs, 1, stride, bias=False),
                                            nn.BatchNorm2d(outputs))

    def forward(self, x):
        y = self.bn2(self.conv2(torch.relu(self.bn1(self.conv1(x)))))
        return torch.relu(y + (x if self.downsample is None else self.downsample(x)))
