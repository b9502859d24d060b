"""Writes the example TorchScript model bundled with the package, traced with torch's own API.

    python tools/make_example_torch_model.py [output directory]

A module of node kinds the PyTorch path compiles: its forward takes one tensor "x" of
shape [1, 16, 8, 8] (channels first), detaches it, passes it through a dropout in
evaluation mode, and returns it channels last, `x.permute(0, 2, 3, 1).contiguous()`. It is
traced in evaluation mode (the dropout is then recorded with train=False) and saved as
example_model.pt. Compile it with

    npuc --model npu_compiler/examples/example_model.pt --input x=1,16,8,8 -o model.bin
"""

import os
import sys
import warnings

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_DIR = os.path.join(HERE, "..", "npu_compiler", "examples")
INPUT_SHAPE = [1, 16, 8, 8]


class ChannelsLast(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.dropout = torch.nn.Dropout(0.1)

    def forward(self, x):
        return self.dropout(x.detach()).permute(0, 2, 3, 1).contiguous()


def traced_model():
    torch.manual_seed(2026)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # tracing warns that it is deprecated in favour of export
        return torch.jit.trace(ChannelsLast().eval(), torch.randn(*INPUT_SHAPE))


def main(argv):
    out_dir = argv[1] if len(argv) > 1 else DEFAULT_DIR
    path = os.path.join(out_dir, "example_model.pt")
    traced_model().save(path)
    print("wrote %s" % os.path.normpath(path))


if __name__ == "__main__":
    main(sys.argv)
