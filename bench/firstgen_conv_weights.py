"""The weight order of a first-generation convolution command (`filter_transfer`) for a
3x3x256x256 filter, plain and with dilation 2, against numpy doing the same (a transpose
to OIHW, then the taps spread into a zero array); and the batch flags of the
matrix-multiply form of that convolution on a 56x56 input, SAME (`_get_batch_flags`, all
nine taps), against numpy marking the border and each tap's strided rows. The host
entries hand back lists, as their callers expect (the command writers use the C++ results
as buffers and build no list), so each is set against numpy twice: its array alone, and
its array made into the same list (`tolist`), the best way to the host's answer. Prints
milliseconds (best of the repeats) and the ratios.

    python bench/firstgen_conv_weights.py [repeats]
"""
import sys
import timeit

import numpy as np

import npu_compiler.d100.ops as ops


def numpy_transfer(w, dh, dw):
    oihw = np.ascontiguousarray(w.transpose(3, 2, 0, 1))
    if dh == 1 and dw == 1:
        return oihw.ravel()
    kh, kw = w.shape[:2]
    out = np.zeros(oihw.shape[:2] + ((kh - 1) * dh + 1, (kw - 1) * dw + 1), np.float64)
    out[:, :, ::dh, ::dw] = oihw
    return out.ravel()


def numpy_flags(begin_h, begin_w, b, o_h, o_w, i_h, i_w, s_h, s_w, p_t, p_b, p_l, p_r):
    frame = np.zeros((b, p_t + p_b + i_h, p_l + p_r + i_w), np.uint8)
    frame[:, :p_t] = frame[:, p_t + i_h:] = 2
    frame[:, :, :p_l] = frame[:, :, p_l + i_w:] = 2
    frame[:, begin_h:begin_h + (o_h - 1) * s_h + 1:s_h, begin_w:begin_w + (o_w - 1) * s_w + 1:s_w] |= 1
    return frame.ravel()


def best_ms(fn, repeats):
    return min(timeit.repeat(fn, number=1, repeat=repeats)) * 1e3


def main(repeats=5):
    rng = np.random.default_rng(0)
    w = rng.standard_normal((3, 3, 256, 256)).astype(np.float32)
    filt = ops.OpsConst("w", {"value": ops.tf.make_tensor_proto(w)})
    filt.gen_shape()
    attr = ops.tf.compat.v1.AttrValue
    conv = ops.OpsConv2D("c", {"padding": attr(s=b"SAME"), "strides": attr(list=attr.ListValue(i=[1, 1, 1, 1])),
                               "data_format": attr(s=b"NCHW")})
    for dilation in ([1, 1], [2, 2]):
        ours = np.asarray(conv.filter_transfer(filt, dilation=dilation))
        np.testing.assert_array_equal(ours, numpy_transfer(w, *dilation))
        t_ours = best_ms(lambda: conv.filter_transfer(filt, dilation=dilation), repeats)
        t_numpy = best_ms(lambda: numpy_transfer(w, *dilation), repeats)
        t_list = best_ms(lambda: numpy_transfer(w, *dilation).tolist(), repeats)
        print("filter_transfer dilation %s: %.1f ms (host list), numpy %.1f ms (array), %.1f ms (list); "
              "ratios %.2f, %.2f" % (dilation, t_ours, t_numpy, t_list, t_ours / t_numpy, t_ours / t_list))

    taps = [(h, w, 1, 56, 56, 56, 56, 1, 1, 1, 1, 1, 1) for h in range(3) for w in range(3)]
    for tap in taps:
        np.testing.assert_array_equal(np.asarray(conv._get_batch_flags(*tap)), numpy_flags(*tap))
    t_ours = best_ms(lambda: [conv._get_batch_flags(*tap) for tap in taps], repeats)
    t_numpy = best_ms(lambda: [numpy_flags(*tap) for tap in taps], repeats)
    t_list = best_ms(lambda: [numpy_flags(*tap).tolist() for tap in taps], repeats)
    print("batch flags, 9 taps on 56x56 SAME: %.2f ms (host lists), numpy %.2f ms (arrays), %.2f ms (lists); "
          "ratios %.2f, %.2f" % (t_ours, t_numpy, t_list, t_ours / t_numpy, t_ours / t_list))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 5)
