"""Operations planned once for both front ends, compiled from npuc: a one-channel depthwise
convolution of a frozen graph (its one ds_conv2d command, no scratch), and a traced
addition whose small operand is expanded, held to the 255 rows one expansion command takes."""
import re
import warnings

import numpy as np
import pytest
import torch


def one_channel_depthwise(with_bias):
    w = np.random.default_rng(3).standard_normal((3, 3, 1, 1)).astype(np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, [1, 6, 6, 1], name="x")
        y = tf.nn.depthwise_conv2d_native(x, tf.constant(w), [1, 1, 1, 1], "VALID", name="dw")
        if with_bias:
            y = tf.nn.bias_add(y, tf.constant(np.array([0.25], np.float32)))
        tf.identity(y, name="y")
    return build


@pytest.mark.parametrize("target", ["v120", "d180"])
@pytest.mark.parametrize("with_bias", [False, True])
def test_one_channel_depthwise_compiles(npuc, tmp_path, write_graph, read_header, target, with_bias):
    model = write_graph(tmp_path / "dw.pb", one_channel_depthwise(with_bias))
    status, lines = npuc("--model", model, "--input", "x=1,6,6,1", "--output", "y", "--target", target, "-o", "dw.bin")
    assert status == 0, lines
    h, data = read_header(tmp_path / "dw.bin")
    assert h["total_bin_size"] == len(data) and h["cmd_size"] > 0


class AddColumn(torch.nn.Module):
    def forward(self, x, s):
        return x + s


def traced_add(path, rows):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.trace(AddColumn(), (torch.randn(rows, 8), torch.randn(rows, 1))).save(str(path))
    return path


def test_expansion_over_the_batch_limit_is_refused_by_name(npuc, tmp_path):
    model = traced_add(tmp_path / "add300.pt", 300)
    status, lines = npuc("--model", model, "--input", "x=300,8", "--input", "s=300,1", "-o", "out.bin")
    assert status == 1
    errors = [line for line in lines if line.startswith("[ERROR] ")]
    # the operator's line, then the line that places its node in the module
    assert len(errors) == 2, lines
    assert "Add: the smaller operand [300, 1] has 300 values, more than the 255 rows one expansion command " \
           "takes" in errors[0]
    assert re.fullmatch(r"\[ERROR\] at node \S+ \(aten::add\): forward \(.*test_operation_plans\.py:\d+\)",
                        errors[1]), errors
    assert not any("overflow" in line for line in lines)
    assert not (tmp_path / "out.bin").exists()


def test_expansion_within_the_batch_limit_compiles(npuc, tmp_path, read_header):
    model = traced_add(tmp_path / "add200.pt", 200)
    status, lines = npuc("--model", model, "--input", "x=200,8", "--input", "s=200,1", "-o", "out.bin")
    assert status == 0, lines
    h, data = read_header(tmp_path / "out.bin")
    assert h["cmd_size"] > 0 and h["input_size"] == (200 * 8 + 200) * 2
