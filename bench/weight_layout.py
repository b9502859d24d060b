"""Weight-layout rate of instr_gen, next to a plain copy of the same bytes.

    tools/build-inplace.sh && PYTHONPATH=$PWD python bench/weight_layout.py

For a 3x3x256x256 convolution kernel and a 4096x4096 matrix-multiply weight (float32):
1. memcpy: numpy copying the float32 weights into an existing buffer (the physical limit
   for moving them once), and into a new array as the layout does.
2. C++ layout: the tile gather and the fp16 codes into new arrays (`_layout_weights`).
3. update_weights: the full entry as the operators call it, which hands back two Python
   lists of one object per value (fp16 codes, and int8 codes with a scale).
Throughput is counted in megabytes of float32 input per second.
"""

import time

import numpy as np

import npu_compiler.d180.instr_gen as ig


def best_of(runs, fn):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None or elapsed < best else best
    return best


def report(label, nbytes, seconds, memcpy_seconds):
    rate = nbytes / seconds / 1e6
    print("  %-34s %9.1f MB/s  (%.4f s, %.2f of memcpy)" % (label, rate, seconds, memcpy_seconds / seconds))


def main():
    rng = np.random.default_rng(0)
    cases = [
        ("Conv2D 3x3x256x256", "Conv2D", [3, 3, 256, 256]),
        ("MatMul 4096x4096", "MatMul", [4096, 4096]),
    ]
    for title, op, shape in cases:
        value = rng.standard_normal(shape).astype(np.float32)
        nbytes = value.nbytes
        print("%s: %.1f MB of float32 weights" % (title, nbytes / 1e6))
        dst = np.empty_like(value)
        t_copy = best_of(5, lambda: np.copyto(dst, value))
        report("memcpy (numpy copyto)", nbytes, t_copy, t_copy)
        t_new = best_of(5, lambda: value.copy())
        report("memcpy into a new array (copy)", nbytes, t_new, t_copy)

        inner = []
        t_core = best_of(5, lambda: inner.append(ig._layout_weights(op, value, shape)[2]))
        report("C++ layout + fp16 codes (inside)", nbytes, min(inner), t_copy)
        report("C++ layout + fp16 codes (call)", nbytes, t_core, t_copy)

        attrs = dict(weight_shape=shape, weight_value=value, bias_value=None, weight_format="int8",
                     bias_format="int8", weight_scale=None, bias_scale=None, data_format="int16",
                     out_format="int16")
        t_fp16 = best_of(2, lambda: ig.update_weights(op, attrs))
        report("update_weights, fp16 codes (lists)", nbytes, t_fp16, t_copy)
        attrs_q = dict(attrs, weight_scale=0.01)
        t_q = best_of(2, lambda: ig.update_weights(op, attrs_q))
        report("update_weights, int8 codes (lists)", nbytes, t_q, t_copy)


if __name__ == "__main__":
    main()
