"""The op commands that compute (pooling, reduction, tensor with vector, tensor or
scalar, batch norm, conversion), the depthwise and transposed convolutions and the MCU
routines, on images written by hand, against numpy on the same fp16 data."""
import struct

import numpy as np
import pytest

from tests.emulator.handmade import DATA, FE_ADDR, IN, MCU, OUT, WEIGHT, command, dense, f16_bytes, half_code
from tests.emulator.test_commands import copy_out, f16, run_image, tiled_stream, tile_fields

X = f16(4, 6, 5)  # the input of the op commands: 4 rows of 6 pixels of 5 channels
HALF = 2


@pytest.mark.parametrize("mode, para, ph, pw, want", [
    (0, 0, 2, 2, lambda x: x.reshape(2, 2, 3, 2, 5).max(axis=(1, 3))),
    (1, half_code(6.0), 2, 3, lambda x: x.reshape(2, 2, 2, 3, 5).sum(axis=(1, 3)) / 6),
    (0, 0, 4, 6, lambda x: x.max(axis=(0, 1))),
])
def test_pooling_windows_step_by_their_size(tmp_path, mode, para, ph, pw, want):
    out = want(X)
    cmd = command("pool", data_addr=IN, out_addr=OUT, pool_mode=mode, pool_height=ph, pool_width=pw, para=para,
                  height=4, width=6, channel=5, in_c_stride=5, in_wc_stride=30, out_c_stride=5,
                  out_wc_stride=5 * (6 // pw))
    np.testing.assert_allclose(run_image(tmp_path, [cmd], X, out.size), out.ravel(), rtol=2e-3, atol=2e-3)


@pytest.mark.parametrize("axis, mode, divisor, want", [
    (0, 0, 5.0, lambda x: x.mean(axis=2)),   # each pixel's channels, a mean
    (0, 1, 1.0, lambda x: x.max(axis=2)),
    (1, 0, 1.0, lambda x: x.sum(axis=1)),    # each row's pixels, channel by channel
    (1, 2, 1.0, lambda x: x.min(axis=1)),
])
def test_reduction_axes_and_modes(tmp_path, axis, mode, divisor, want):
    out = want(X)
    strides = dict(out_wc_stride=6, out_c_stride=1) if axis == 0 else dict(out_wc_stride=5, out_c_stride=5)
    cmd = command("reduce", data_addr=IN, out_addr=OUT, reduce_axis=axis, reduce_mode=mode, para=half_code(divisor),
                  height=4, width=6, channel=5, in_c_stride=5, in_wc_stride=30, **strides)
    np.testing.assert_allclose(run_image(tmp_path, [cmd], X, out.size), out.ravel(), rtol=2e-3, atol=2e-3)


BINARY = [(0, np.add), (1, np.subtract), (2, np.multiply), (3, np.divide)]


@pytest.mark.parametrize("mode, op", BINARY)
def test_tensor_with_vector_and_tensor(tmp_path, mode, op):
    """Input 1 of a tensor-vector command is indexed by channel; of a tensor-tensor
    command by element, at the same strides as input 0 (here a copy of the input turned
    upside down)."""
    v = f16(5) + 3
    flipped = np.ascontiguousarray(X[::-1])
    cmds = [command("vector", data0_addr=IN, data1_addr=WEIGHT, out_addr=OUT, tensor_vector_proc_mode=mode,
                    **dense(4, 6, 5))]
    cmds += [command("copy", data_addr=IN + 2 * 30 * r, out_addr=DATA + 2 * 30 * (3 - r), **dense(1, 6, 5))
             for r in range(4)]
    cmds.append(command("tensor", data0_addr=IN, data1_addr=DATA, out_addr=OUT + 2 * X.size,
                        tensor_tensor_proc_mode=mode, **dense(4, 6, 5)))
    got = run_image(tmp_path, cmds, X, 2 * X.size, f16_bytes(v))
    np.testing.assert_allclose(got[:X.size], op(X, v).ravel(), rtol=2e-3, atol=2e-3)
    np.testing.assert_allclose(got[X.size:], op(X, flipped).ravel(), rtol=2e-3, atol=2e-3)


def test_batch_norm_scales_and_shifts_by_channel(tmp_path):
    scale, shift = f16(5), f16(5)
    cmd = command("bn", data0_addr=IN, data1_addr=WEIGHT, data2_addr=WEIGHT + 10, out_addr=OUT, **dense(4, 6, 5))
    got = run_image(tmp_path, [cmd], X, X.size, f16_bytes(np.concatenate([scale, shift])))
    np.testing.assert_allclose(got, (X * scale + shift).ravel(), rtol=2e-3, atol=2e-3)


@pytest.mark.parametrize("mode, para, want", [
    (0, 1.5, lambda x: x + 1.5), (1, 1.5, lambda x: x - 1.5), (2, -3.0, lambda x: x * -3), (3, 4.0, lambda x: x / 4),
    (4, 2.0, lambda x: np.abs(x) ** 2), (5, 0.0, np.exp), (6, 0.0, lambda x: np.log(np.abs(x) + 0.5)),
    (7, 0.25, lambda x: np.maximum(x, 0.25)), (8, -0.25, lambda x: np.minimum(x, -0.25)),
])
def test_tensor_with_scalar_modes(tmp_path, mode, para, want):
    """Powers and logarithms read a positive input here: |x| for the power, |x| + 0.5 for the log."""
    x = X
    if mode == 4:
        x = np.abs(X)
    if mode == 6:
        x = (np.abs(X) + 0.5).astype(np.float16).astype(np.float32)
    cmd = command("scalar", data_addr=IN, out_addr=OUT, tensor_proc_mode=mode, para=half_code(para), **dense(4, 6, 5))
    expect = want(X) if mode != 6 else np.log(x)
    np.testing.assert_allclose(run_image(tmp_path, [cmd], x, x.size), expect.ravel(), rtol=2e-3, atol=2e-3)


@pytest.mark.parametrize("mode, op", [(1, np.subtract), (3, np.divide)])
def test_scalar_first(tmp_path, mode, op):
    """Input 0 at 0xFFFFFFFE: the scalar `para` OP the tensor."""
    x = np.abs(X) + 0.5
    cmd = command("scalar_first", data0_addr=FE_ADDR, data1_addr=IN, out_addr=OUT, tensor_tensor_proc_mode=mode,
                  para=half_code(2.0), **dense(4, 6, 5))
    np.testing.assert_allclose(run_image(tmp_path, [cmd], x, x.size), op(2.0, x).ravel(), rtol=2e-3, atol=2e-3)


def test_fp16_to_fp32_conversion_writes_float32_outputs(tmp_path):
    """The conversion's output is float32, and the output read back is read as such."""
    cmd = command("f32_conversion", data_addr=IN, out_addr=OUT, format_proc_mode=1, **dense(4, 6, 5))
    np.testing.assert_array_equal(run_image(tmp_path, [cmd], X, X.size), X.ravel())


def numpy_depthwise(x, w, stride, pads):
    """x [c, h, w], w [c, m, kh, kw]: output channel c*m + j convolves channel c."""
    t, b, l, r = pads
    x = np.pad(x, ((0, 0), (t, b), (l, r)))
    c, m, kh, kw = w.shape
    oh, ow = (x.shape[1] - kh) // stride[0] + 1, (x.shape[2] - kw) // stride[1] + 1
    out = np.zeros((c, m, oh, ow))
    for i in range(oh):
        for j in range(ow):
            patch = x[:, i * stride[0]:i * stride[0] + kh, j * stride[1]:j * stride[1] + kw]
            out[:, :, i, j] = np.einsum("chw,cmhw->cm", patch, w)
    return out.reshape(c * m, oh, ow)


@pytest.mark.parametrize("channels, mult, kernel, stride, pads, bias", [
    (3, 1, (3, 3), (1, 1), (0, 0, 0, 0), False),
    (4, 2, (3, 2), (2, 1), (1, 1, 0, 1), True),
])
def test_depthwise_channel_major(tmp_path, channels, mult, kernel, stride, pads, bias):
    x, w = f16(channels, 7, 6), f16(channels, mult, *kernel) * 0.5
    b = f16(channels * mult)
    want = numpy_depthwise(x, w, stride, pads) + (b[:, None, None] if bias else 0)
    taps = w.reshape(channels * mult, -1)
    stream = np.concatenate([taps, b[:, None]], axis=1) if bias else taps
    cmds = [command("ds_conv2d", data_addr=IN, weight_addr=WEIGHT, out_addr=DATA, batch=1, channel=channels,
                    multi_channel=mult, in_height=7, in_width=6, out_height=want.shape[1], out_width=want.shape[2],
                    filter_height=kernel[0], filter_width=kernel[1], stride_height=stride[0], stride_width=stride[1],
                    padding_top=pads[0], padding_bottom=pads[1], padding_left=pads[2], padding_right=pads[3],
                    add_bias=int(bias)),
            copy_out(DATA, want.size)]
    got = run_image(tmp_path, cmds, x, want.size, f16_bytes(stream.ravel()))
    np.testing.assert_allclose(got, want.ravel(), rtol=1e-2, atol=1e-2)


def test_deconv_is_the_transposed_convolution(tmp_path):
    """Stride 2, kernel 3, torch's padding 1 and output padding 1: the words hold the
    turned kernel and the padding kernel - 1 - 1 before, kernel - 1 - 1 + 1 after. (No
    front end writes the deconv kind today, so these words are its only check.)"""
    x, w = f16(3, 4, 2), f16(3, 3, 2, 3) * 0.5  # w [kh, kw, in, out]
    full = np.zeros((2 * 2 + 3, 2 * 3 + 3, 3))
    for i in range(3):
        for j in range(4):
            full[2 * i:2 * i + 3, 2 * j:2 * j + 3] += np.einsum("k,hwkn->hwn", x[i, j], w)
    want = full[1:1 + 6, 1:1 + 8]  # crop the padding 1, keep the output padding
    turned = w[::-1, ::-1]
    cmds = [command("deconv", data_addr=IN, weight_addr=WEIGHT, out_addr=DATA, batch=1, data_height=3, data_width=4,
                    in_channel=2, out_channel=3, filter_height=3, filter_width=3, stride_height=2, stride_width=2,
                    padding_top=1, padding_bottom=2, padding_left=1, padding_right=2, out_height=6, out_width=8,
                    **tile_fields(2, 3, 64, 64)),
            copy_out(DATA, want.size)]
    got = run_image(tmp_path, cmds, x, want.size, tiled_stream(turned.reshape(9, 2, 3), None, 64, 64))
    np.testing.assert_allclose(got, want.ravel(), rtol=1e-2, atol=1e-2)


@pytest.mark.parametrize("routine, want", [
    (16, lambda x, y: np.maximum(x, 0.5)), (17, lambda x, y: np.minimum(x, 0.5)),
    (18, np.maximum), (19, np.minimum),
])
def test_mcu_routines(tmp_path, routine, want):
    """The MCU's maximum and minimum with a scalar (binary32 in the structure) or a
    second tensor, over `num` fp16 elements."""
    x = f16(2, 12)
    n = 12
    if routine < 18:
        structure = struct.pack("<f3I", 0.5, IN, OUT, n)
    else:
        structure = struct.pack("<4I", IN, IN + 2 * n, OUT, n)
    cmd = command("mcu", struct_addr=MCU + 8, sub_id=routine)
    got = run_image(tmp_path, [cmd], x, n, mcu=bytes(8) + structure)
    np.testing.assert_array_equal(got, want(x[0], x[1]))
