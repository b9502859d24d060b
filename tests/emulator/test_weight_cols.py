"""A convolution or fully connected layer gives at most 16,320 outputs per position (255
weight columns of the MAC array's 64): one of 16,320 compiles and equals the framework on the
emulator, one of more (a Dense of 16,321 or 2^20 outputs, a Conv2D of 16,321 filters) is
refused in one line naming the layer, its output count and the largest that compiles, on
v120 and d180, and on each path a product takes (a one-row MatMul the load makes a
convolution, a product of several rows that stays one). A weight cache whose splits cut
the layer into parts narrow enough compiles it, equal to TensorFlow."""
import re

import numpy as np
import pytest
import torch

import emulator
from tests.emulator.conftest import relative_error
from tests.emulator.test_weight_rows import errors, settings_file, torch_compiles_and_refuses

RNG = np.random.default_rng(16321)
REFUSAL = (r"^\[ERROR\] (\S+) gives (\d+) outputs per position \(output channels\), where one NPU convolution or "
           r"fully connected layer gives 16320 at most: split it into layers of 16320 outputs or fewer whose outputs "
           r"are concatenated$")


def dense(rows, outputs):
    w = (RNG.standard_normal((8, outputs)) * 0.1).astype(np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, [rows, 8], name="x")
        tf.matmul(x, w, name="out")
    return build


def convolution(outputs):
    w = (RNG.standard_normal((1, 1, 8, outputs)) * 0.1).astype(np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, [1, 2, 2, 8], name="x")
        tf.nn.conv2d(x, w, [1, 1, 1, 1], "SAME", name="out")
    return build


def compile_graph(path, target, shape, tmp_path, settings=None, name="o.bin"):
    from npu_compiler.cli import main
    image = tmp_path / name
    status = main(["--model", str(path), "--target", target, "--input", "x=" + shape, "-o", str(image)]
                  + settings_file(tmp_path, settings))
    return status, image


# (case, model, input shape, settings, the output count refused, or None: it compiles)
CASES = [
    ("a one-row dense of 16320", dense(1, 16320), "1,8", None, None),
    ("a one-row dense of 16321", dense(1, 16321), "1,8", None, 16321),
    ("a one-row dense of 2^20", dense(1, 1 << 20), "1,8", None, 1 << 20),
    ("a dense of 4 rows and 16321", dense(4, 16321), "4,8", None, 16321),
    ("a conv of 16321 filters", convolution(16321), "1,2,2,8", None, 16321),
    # 8 x 16321 fp16 weights (261,136 bytes) cut into parts of 8,192 columns by a cache of 128 KiB
    ("a one-row dense of 16321 the cache splits", dense(1, 16321), "1,8", {"MAX_CACHE_SIZE": 131072}, None),
]


@pytest.mark.parametrize("target", ["v120", "d180"])
@pytest.mark.parametrize("case, build, shape, settings, refused", CASES, ids=[c[0] for c in CASES])
def test_a_layer_of_more_outputs_than_one_command_gives_is_refused_at_the_layer(
        tf_graph, tmp_path, capsys, target, case, build, shape, settings, refused):
    path, reference = tf_graph(build)
    status, image = compile_graph(path, target, shape, tmp_path, settings)
    lines = errors(capsys)
    if refused:
        assert status == 1 and len(lines) == 1 and re.match(REFUSAL, lines[0]), lines
        # the layer as the user wrote it, not a convolution the load made
        assert re.match(REFUSAL, lines[0]).groups() == ("out", str(refused)), lines
        return
    assert status == 0, lines
    x = RNG.uniform(-1, 1, [int(d) for d in shape.split(",")]).astype(np.float16).astype(np.float32)
    want = reference({"x": x}, ["out"])[0]
    got = list(emulator.run(str(image), {0: x}).values())[0]
    assert relative_error(np.reshape(got, want.shape), want) < 1e-2


class Linear(torch.nn.Module):
    def __init__(self, outputs):
        super().__init__()
        self.fc = torch.nn.Linear(8, outputs)

    def forward(self, x):
        return self.fc(x)


def test_a_torch_linear_of_more_outputs_than_one_command_gives_is_refused_in_one_line(traced, tmp_path, capsys):
    torch.manual_seed(0)
    x = torch.rand(1, 8) * 2 - 1
    status, lines = torch_compiles_and_refuses(traced, tmp_path, capsys, Linear(16320), x, Linear(16321), x)
    assert status == 1
    assert re.match(REFUSAL, lines[0]) and re.match(REFUSAL, lines[0]).group(2) == "16321", lines
    assert not any("cmd set overflow" in l for l in lines), lines
    # the line placing it names the Linear the user wrote, then the convolution made of it
    assert len(lines) == 2 and re.fullmatch(r"\[ERROR\] at node %s \(aten::linear, compiled as aten::_convolution\): "
                                            r"fc \(.*test_weight_cols\.py:\d+\)" % re.escape(
                                                re.match(REFUSAL, lines[0]).group(1)), lines[1]), lines
