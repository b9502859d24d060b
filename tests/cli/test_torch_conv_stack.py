"""npuc on a traced convolutional encoder-decoder with random weights: a VGG-like stack of
3 x 3 convolutions at strides 1 and 2, MobileNet-like depthwise 3 x 3 and pointwise 1 x 1
pairs and a transposed-convolution decoder on an image, beside a Conv1d front end (plain,
depthwise and strided) on a signal; the NPUB image, the operators of every form with torch's
shapes, and the C source a C compiler accepts."""
import shutil
import subprocess
import warnings

import numpy as np
import pytest
import torch

nn = torch.nn
IMAGE, SIGNAL = [1, 3, 32, 32], [1, 3, 128]


class ConvStack(nn.Module):
    def __init__(self, c=3):
        super().__init__()
        self.front = nn.Sequential(nn.Conv1d(c, 8, 3, padding=1), nn.ReLU(), nn.Conv1d(8, 8, 5, groups=8),
                                   nn.Conv1d(8, 16, 4, stride=4))
        self.vgg = nn.Sequential(nn.Conv2d(c, 16, 3, padding=1), nn.ReLU(), nn.Conv2d(16, 16, 3, stride=2, padding=1),
                                 nn.ReLU(), nn.Conv2d(16, 32, 3, padding=1), nn.ReLU(),
                                 nn.Conv2d(32, 32, 3, stride=2, padding=1), nn.ReLU())
        self.mobile = nn.Sequential(nn.Conv2d(32, 32, 3, groups=32), nn.Conv2d(32, 64, 1), nn.ReLU(),
                                    nn.Conv2d(64, 64, 3, stride=2, groups=64), nn.Conv2d(64, 64, 1), nn.ReLU())
        self.decoder = nn.Sequential(nn.ConvTranspose2d(64, 32, 3, stride=2, padding=1, output_padding=1), nn.ReLU(),
                                     nn.ConvTranspose2d(32, 8, 3, stride=2, padding=1, output_padding=1))

    def forward(self, x, t):
        return self.decoder(self.mobile(self.vgg(x))), self.front(t)


def save(path, image=IMAGE, signal=SIGNAL):
    torch.manual_seed(0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.trace(ConvStack().eval(), (torch.randn(image), torch.randn(signal))).save(str(path))
    return path


@pytest.fixture
def stack_pt(tmp_path):
    return save(tmp_path / "stack.pt")


def inputs():
    return ["--input", "x=" + ",".join(map(str, IMAGE)), "--input", "t=" + ",".join(map(str, SIGNAL))]


def test_the_stack_compiles_to_an_image(npuc, tmp_path, read_header, stack_pt):
    status, lines = npuc("--model", stack_pt, *inputs(), "-o", "stack.bin")
    assert status == 0, lines
    h, data = read_header(tmp_path / "stack.bin")
    outputs = [o.numel() for o in ConvStack()(torch.randn(IMAGE), torch.randn(SIGNAL))]
    assert h["total_bin_size"] == len(data) and h["cmd_size"] > 0 and h["weight_size"] > 0
    assert (h["input_size"], h["output_size"]) == ((np.prod(IMAGE) + np.prod(SIGNAL)) * 2, sum(outputs) * 4)


def test_the_stack_compiles_to_c_source(npuc, tmp_path, stack_pt):
    status, lines = npuc("--model", stack_pt, *inputs(), "--format", "c_code", "-o", "stack.c")
    assert status == 0, lines
    assert (tmp_path / "stack.c").read_text() and (tmp_path / "cmd.bin").stat().st_size > 0
    if shutil.which("cc"):
        subprocess.run(["cc", "-c", "stack.c", "-o", "stack.o"], cwd=tmp_path, check=True)


def test_every_form_runs_with_torchs_shapes(config, stack_pt):
    config.CONFIG_DIR, config.MODEL_FILE = str(stack_pt.parent), stack_pt.name
    config.INPUT_OPS = {"x": IMAGE, "t": SIGNAL}
    from npu_compiler.platform.torch_driver import CompileDriver
    driver = CompileDriver()
    driver.process_ops()
    by_type = {}
    for op in driver._ops:
        by_type.setdefault(op.op_type, []).append(op)
    # torch's shapes of each layer in the order it runs them, channels last as the operators hold them
    expected = {}

    def record(module, _, out):
        if isinstance(module, nn.ConvTranspose2d):
            form = "TransposedConv2d"
        else:
            form = ("Depthwise" if module.groups > 1 else "") + type(module).__name__
        expected.setdefault(form, []).append(list(out.permute(0, *range(2, out.dim()), 1).shape))
    model = ConvStack().eval()
    for m in model.modules():
        if isinstance(m, (nn.Conv1d, nn.Conv2d, nn.ConvTranspose2d)):
            m.register_forward_hook(record)
    reference = model(torch.randn(IMAGE), torch.randn(SIGNAL))
    assert sorted(expected) == ["Conv1d", "Conv2d", "DepthwiseConv1d", "DepthwiseConv2d", "TransposedConv2d"]
    for cls, want in expected.items():
        ops = by_type[cls]
        assert [op.shape for op in ops] == want, cls
        assert all(op.cmd_type and op.data_format == "NS" for op in ops), cls
    assert by_type["DepthwiseConv2d"][0].cmd_type == ["transpose", "ds_conv2d", "transpose"]
    assert by_type["TransposedConv2d"][0].cmd_type[-1] == "conv2d"
    assert by_type["Conv1d"][-1]._merge_width_channel  # kernel 4 at stride 4 over a length of 124
    assert [copy.shape for copy in driver._output_ops] == [list(r.shape) for r in reference]
