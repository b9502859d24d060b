"""npuc on a traced spatial-pyramid head (max and average 2 x 2 pooling, a global average
pool, a mean over height and width and a x2 nearest upsample back): the NPUB image, its
operators and their shapes against torch's, and the C source a C compiler accepts."""
import shutil
import subprocess
import warnings

import numpy as np
import pytest
import torch

F = torch.nn.functional
SHAPE = [1, 16, 56, 56]


class Pyramid(torch.nn.Module):
    def forward(self, x):
        m = F.max_pool2d(x, 2)
        a = F.avg_pool2d(x, 2)
        g = F.adaptive_avg_pool2d(x, 1)
        r = x.mean([2, 3])
        u = F.interpolate(m, scale_factor=2, mode="nearest")
        return m, a, g, r, u


@pytest.fixture
def head_pt(tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.trace(Pyramid(), torch.randn(SHAPE)).save(str(tmp_path / "head.pt"))
    return tmp_path / "head.pt"


def test_the_head_compiles_to_an_image(npuc, tmp_path, read_header, head_pt):
    status, lines = npuc("--model", head_pt, "--input", "x=" + ",".join(map(str, SHAPE)), "-o", "head.bin")
    assert status == 0, lines
    h, data = read_header(tmp_path / "head.bin")
    outputs = [o.numel() for o in Pyramid()(torch.randn(SHAPE))]
    assert h["total_bin_size"] == len(data) and h["cmd_size"] > 0
    assert (h["input_size"], h["output_size"]) == (int(np.prod(SHAPE)) * 2, sum(outputs) * 4)


def test_the_head_compiles_to_c_source(npuc, tmp_path, head_pt):
    status, lines = npuc("--model", head_pt, "--input", "x=1,16,56,56", "--format", "c_code", "-o", "head.c")
    assert status == 0, lines
    assert (tmp_path / "head.c").read_text() and (tmp_path / "cmd.bin").stat().st_size > 0
    if shutil.which("cc"):
        subprocess.run(["cc", "-c", "head.c", "-o", "head.o"], cwd=tmp_path, check=True)


def test_the_heads_operators_and_shapes(config, head_pt):
    config.CONFIG_DIR, config.MODEL_FILE = str(head_pt.parent), head_pt.name
    config.INPUT_OPS = {"x": SHAPE}
    from npu_compiler.platform.torch_driver import CompileDriver
    driver = CompileDriver()
    driver.process_ops()
    by_type = {}
    for op in driver._ops:
        by_type.setdefault(op.op_type, []).append(op)
    # the pooling and upsampling run channels last, behind the input's layout permute
    for cls, shape in (("MaxPool2d", [1, 28, 28, 16]), ("AvgPool2d", [1, 28, 28, 16]),
                       ("AdaptiveAvgPool2d", [1, 1, 1, 16]), ("UpSampleNearest", [1, 56, 56, 16])):
        (op,) = by_type[cls]
        assert op.shape == shape and op.data_format == "NS" and op.cmd_type, cls
    (mean,) = by_type["ReduceMean"]
    assert mean.shape == [1, 16] and mean.cmd_type
    expected = [list(o.shape) for o in Pyramid()(torch.randn(SHAPE))]
    assert [copy.shape for copy in driver._output_ops] == expected
    (up,) = by_type["UpSampleNearest"]
    assert up.input_ops == by_type["MaxPool2d"]
