"""Block-wise MAC-array range simulation of a realistic convolution layer.

The layer: a 3x3 Conv2D with bias, SAME padding, stride 1, 64 -> 64 channels over a
56x56 input (a ResNet-18 stage-1 convolution), one calibration sample in float32, with the
default MAC-array units (64 rows, 64 columns at 16 bits). The simulation replays the MAC
array's accumulation: per output position, batch row and column block, every block product
of each (kernel tap, row block) and every running sum, reduced to its minimum and maximum.

Timed, in one run, over the same operands:
  * the compiler's entry: `_get_blockwise_output_minmax` of scale_calib (the C++ core over
    the arrays' buffers, the lists handed back per output position);
  * the same partial sums in numpy: per tap and row block one BLAS product over all output
    positions of the strided input view, the running sums with `cumsum`, and the minima and
    maxima of every column block, laid out as the entry lays them out.
The two results are compared.

Run: python bench/block_ranges.py [repeats]
"""
import sys
import time

import numpy as np

REPEATS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
BATCH, H, W, C, K, OC = 1, 56, 56, 64, 3, 64
ROW_UNIT = COL_UNIT = 64


def numpy_lists(x, w, bias, pads, row_unit, col_unit):
    batch, h, wd, c = x.shape
    kh, kw, _, oc = w.shape
    xp = np.pad(x, ((0, 0), (pads[0], pads[1]), (pads[2], pads[3]), (0, 0)))
    oh, ow = h + pads[0] + pads[1] - kh + 1, wd + pads[2] + pads[3] - kw + 1
    blocks = []
    for i in range(kh):
        for j in range(kw):
            tap = xp[:, i:i + oh, j:j + ow, :]
            for r0 in range(0, c, row_unit):
                blocks.append((tap[..., r0:r0 + row_unit] @ w[i, j, r0:r0 + row_unit, :]).astype(np.float64))
    blocks[0] += bias
    sums = np.cumsum(blocks, axis=0)
    lists = [blocks[0]]
    for k in range(1, len(blocks)):
        lists += [blocks[k], sums[k]]
    lists = np.stack(lists)
    edges = list(range(0, oc, col_unit)) + [oc]
    mins = np.minimum.reduceat(lists, edges[:-1], axis=-1)
    maxs = np.maximum.reduceat(lists, edges[:-1], axis=-1)
    order = (2, 3, 1, 4, 0)
    return mins.transpose(order).reshape(oh * ow, -1), maxs.transpose(order).reshape(oh * ow, -1)


def best_of(fn):
    best = float("inf")
    for _ in range(REPEATS):
        t = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t)
    return best, result


def conv_operator(pads, bias):
    """The convolution as the calibration meets it: the TensorFlow family's Conv2DBiasAdd
    operator, its geometry set, reading a placeholder, a filter and a bias constant."""
    import npu_compiler.v150.graphdef_layers as gl
    from npu_compiler.platform.graphdef_proto import AttrValue
    from npu_compiler.v120.reference_tracker import ReferenceTracker
    tracker = ReferenceTracker()
    attrs = {"padding": AttrValue(s=b"SAME"), "data_format": AttrValue(s=b"NHWC"),
             "strides": AttrValue(list={"i": [1, 1, 1, 1]})}
    conv = gl.OpsConv2DBiasAdd("conv", attrs, tracker)
    inputs = [gl.OpsBase(name, {}, tracker) for name in ("x", "w", "b")]
    inputs[2]._value = bias  # the member that holds a value as given
    conv._uid, conv._type = 1, "Conv2DBiasAdd"
    conv.input_ops = inputs
    conv._strides, conv._dilations = [1, 1, 1, 1], [1, 1, 1, 1]
    conv._pad_top, conv._pad_bottom, conv._pad_left, conv._pad_right = pads
    return conv


def main():
    from npu_compiler.d180.config import Config
    Config.MAC_ROW_UNIT, Config.MAC_COL_UNIT_16BIT = ROW_UNIT, COL_UNIT
    Config.DATA_COMPRESS_ENABLE = False
    import npu_compiler.d180.scale_calib as sc

    rng = np.random.default_rng(1)
    x = rng.standard_normal((BATCH, H, W, C)).astype(np.float32)
    w = (rng.standard_normal((K, K, C, OC)) * 0.1).astype(np.float32)
    bias = rng.standard_normal(OC)
    _, pads = sc.gen_conv2d_info(list(x.shape), list(w.shape), [1, 1, 1, 1], b"SAME", [1, 1, 1, 1], "Conv2D")
    conv = conv_operator(pads, bias)

    t_cpp, (mins, maxs) = best_of(lambda: sc._get_blockwise_output_minmax([conv], [x], [w]))
    t_np, (ref_min, ref_max) = best_of(lambda: numpy_lists(x, w, bias, pads, ROW_UNIT, COL_UNIT))
    got_min, got_max = np.array(mins[0]), np.array(maxs[0])
    assert got_min.shape == ref_min.shape
    err = max(np.abs(got_min - ref_min).max(), np.abs(got_max - ref_max).max())
    steps = K * K * -(-C // ROW_UNIT)
    print("conv %dx%dx%d -> %d, %dx%d SAME, units %d x %d: %d positions, %d lists each"
          % (H, W, C, OC, K, K, ROW_UNIT, COL_UNIT, ref_min.shape[0], ref_min.shape[1]))
    print("  block products per position: %d; multiply-adds: %.1f M" % (steps, H * W * K * K * C * OC / 1e6))
    print("  scale_calib (C++):  %8.2f ms" % (t_cpp * 1e3))
    print("  numpy:              %8.2f ms" % (t_np * 1e3))
    print("  ratio numpy / C++:  %8.2f" % (t_np / t_cpp))
    print("  largest difference: %.3g" % err)


if __name__ == "__main__":
    main()
