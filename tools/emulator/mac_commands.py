"""The MAC-array commands (fc, conv2d, deconv, ds_conv2d) and the transpose. Their
weights are the stream at `weight_addr`, in the order the words' tile fields describe;
data and weights are 16-bit floats here (MAC format code 0), products are summed in
float32 and stored as fp16."""
import numpy as np

from . import fields
from .errors import ImageFault, Unsupported

MAC_16BIT = 0


def _check_formats(kind, f):
    for key in ("data_format", "weight_format", "out_format"):
        if f[key] != MAC_16BIT:
            raise Unsupported("mac-8bit", f"{kind} {key} code {f[key]}")


def _unit(total, loops, last):
    """The tile side: the full tiles' size (total = (loops - 1) x unit + last)."""
    if loops < 1 or last < 1 or last > total:
        raise ImageFault(f"{loops} tiles, the last of {last}, do not make {total}")
    if loops == 1:
        if last != total:
            raise ImageFault(f"one tile of {last} does not make {total}")
        return total
    unit, rest = divmod(total - last, loops - 1)
    if rest or unit < last:
        raise ImageFault(f"{loops} tiles, the last of {last}, do not make {total}")
    return unit


def tiled_weights(m, f, positions, rows, cols):
    """The [positions, rows, cols] weights and the bias (or None) of a tiled stream:
    position by position, row block by row block, column block by column block, each tile
    row by row; with a bias, each column block's bias follows its first tile."""
    ru = _unit(rows, f["w_row_loop_num"], f["w_last_row"])
    cu = _unit(cols, f["w_col_loop_num"], f["w_last_col"])
    count = positions * rows * cols + (cols if f["add_bias"] else 0)
    stream = m.memory.read(f["weight_addr"], np.arange(count), "fp16")
    w = np.empty((positions, rows, cols), np.float32)
    bias = np.empty(cols, np.float32) if f["add_bias"] else None
    at = 0
    for p in range(positions):
        for r0 in range(0, rows, ru):
            r1 = min(rows, r0 + ru)
            for c0 in range(0, cols, cu):
                c1 = min(cols, c0 + cu)
                n = (r1 - r0) * (c1 - c0)
                w[p, r0:r1, c0:c1] = stream[at:at + n].reshape(r1 - r0, c1 - c0)
                at += n
                if bias is not None and p == 0 and r0 == 0:
                    bias[c0:c1] = stream[at:at + c1 - c0]
                    at += c1 - c0
    return w, bias


def fc(m, words):
    f = fields.read("fc", words)
    _check_formats("fc", f)
    b, k, n = f["batch"], f["w_total_row"], f["w_total_col"]
    w, bias = tiled_weights(m, f, 1, k, n)
    x = m.memory.read(f["data_addr"], np.arange(b * k), "fp16").reshape(b, k)
    y = x @ w[0]
    if bias is not None:
        y = y + bias
    m.memory.write(f["out_addr"], np.arange(b * n), y.ravel(), "fp16")


def _conv(m, f, kind, x):
    """x: [batch, h, w, k] input; the convolution the words describe, [batch, oh, ow, n]."""
    _check_formats(kind, f)
    kh, kw = f["filter_height"], f["filter_width"]
    k, n = f["in_channel"], f["out_channel"]
    sh, sw = f["stride_height"], f["stride_width"]
    dh, dw = max(1, f["dilation_height"]), max(1, f["dilation_width"])
    if sh < 1 or sw < 1 or kh < 1 or kw < 1:
        raise ImageFault(f"{kind}: stride {sh}x{sw}, filter {kh}x{kw}")
    w, bias = tiled_weights(m, f, kh * kw, k, n)
    w = w.reshape(kh, kw, k, n)
    x = np.pad(x, ((0, 0), (f["padding_top"], f["padding_bottom"]), (f["padding_left"], f["padding_right"]), (0, 0)))
    oh, ow = f["out_height"], f["out_width"]
    need_h, need_w = (oh - 1) * sh + (kh - 1) * dh + 1, (ow - 1) * sw + (kw - 1) * dw + 1
    if need_h > x.shape[1] or need_w > x.shape[2]:  # windows past the padded input read zeros
        x = np.pad(x, ((0, 0), (0, max(0, need_h - x.shape[1])), (0, max(0, need_w - x.shape[2])), (0, 0)))
    y = np.zeros((x.shape[0], oh, ow, n), np.float32)
    for i in range(kh):
        for j in range(kw):
            patch = x[:, i * dh:i * dh + (oh - 1) * sh + 1:sh, j * dw:j * dw + (ow - 1) * sw + 1:sw]
            y += patch @ w[i, j]
    if bias is not None:
        y += bias
    return y


def conv2d(m, words):
    f = fields.read("conv2d", words)
    b, h, w, k = f["batch"], f["data_height"], f["data_width"], f["in_channel"]
    x = m.memory.read(f["data_addr"], np.arange(b * h * w * k), "fp16").reshape(b, h, w, k)
    y = _conv(m, f, "conv2d", x)
    m.memory.write(f["out_addr"], np.arange(y.size), y.ravel(), "fp16")


def deconv(m, words):
    """A transposed convolution: the input spread by the stride (zeros between its
    pixels), padded, convolved with the kernel the stream holds (already turned)."""
    f = fields.read("deconv", words)
    b, h, w, k = f["batch"], f["data_height"], f["data_width"], f["in_channel"]
    x = m.memory.read(f["data_addr"], np.arange(b * h * w * k), "fp16").reshape(b, h, w, k)
    sh, sw = f["stride_height"], f["stride_width"]
    spread = np.zeros((b, (h - 1) * sh + 1, (w - 1) * sw + 1, k), np.float32)
    spread[:, ::sh, ::sw] = x
    y = _conv(m, dict(f, stride_height=1, stride_width=1), "deconv", spread)
    m.memory.write(f["out_addr"], np.arange(y.size), y.ravel(), "fp16")


def ds_conv2d(m, words):
    """A depthwise convolution over channel-major data ([batch, channel, h, w]): output
    channel c x multi_channel + j convolves input channel c with its own taps; the
    stream holds, output channel after output channel, its taps and then its bias."""
    f = fields.read("ds_conv2d", words)
    _check_formats("ds_conv2d", f)
    b, c, h, w = f["batch"], f["channel"], f["in_height"], f["in_width"]
    mult = max(1, f["multi_channel"])
    kh, kw, sh, sw = f["filter_height"], f["filter_width"], f["stride_height"], f["stride_width"]
    if sh < 1 or sw < 1 or kh < 1 or kw < 1:
        raise ImageFault(f"ds_conv2d: stride {sh}x{sw}, filter {kh}x{kw}")
    oh, ow = f["out_height"], f["out_width"]
    taps = kh * kw + (1 if f["add_bias"] else 0)
    stream = m.memory.read(f["weight_addr"], np.arange(c * mult * taps), "fp16").reshape(c * mult, taps)
    kernel = stream[:, :kh * kw].reshape(c, mult, kh, kw)
    x = m.memory.read(f["data_addr"], np.arange(b * c * h * w), "fp16").reshape(b, c, h, w)
    x = np.pad(x, ((0, 0), (0, 0), (f["padding_top"], f["padding_bottom"]), (f["padding_left"], f["padding_right"])))
    need_h, need_w = (oh - 1) * sh + kh, (ow - 1) * sw + kw
    x = np.pad(x, ((0, 0), (0, 0), (0, max(0, need_h - x.shape[2])), (0, max(0, need_w - x.shape[3]))))
    y = np.zeros((b, c, mult, oh, ow), np.float32)
    for i in range(kh):
        for j in range(kw):
            patch = x[:, :, i:i + (oh - 1) * sh + 1:sh, j:j + (ow - 1) * sw + 1:sw]
            y += patch[:, :, None] * kernel[None, :, :, i, j, None, None]
    if f["add_bias"]:
        y += stream[:, -1].reshape(c, mult)[None, :, :, None, None]
    m.memory.write(f["out_addr"], np.arange(y.size), y.ravel(), "fp16")


def transpose(m, words):
    f = fields.read("transpose", words)
    if f["data_format"] != MAC_16BIT:
        raise Unsupported("mac-8bit", "transpose")
    b, rows, cols = f["batch"], f["total_row"], f["total_col"]
    x = m.memory.read(f["data_addr"], np.arange(b * rows * cols), "fp16").reshape(b, rows, cols)
    m.memory.write(f["out_addr"], np.arange(x.size), x.transpose(0, 2, 1).ravel(), "fp16")
