"""Weight-layout rate of instr_gen against memcpy of the same bytes.

    tools/build-inplace.sh && PYTHONPATH=$PWD python bench/weight_layout.py

For a 3x3x256x256 convolution kernel and a 4096x4096 matrix-multiply weight (float32):
the headline is `layout_weights`, the entry the operators call on the compile path: the
weights in the order the MAC array reads them and their hardware codes, into new numpy
arrays. It is set against memcpy (numpy copying the same float32 bytes into a new array,
as the layout must produce a new one; a copy into an existing buffer is shown too).
The public `update_weights`, which hands back two host lists of one object per value, is
shown for comparison. Each figure is the best of several runs.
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
    print("  %-44s %9.1f MB/s  %.4f s  %5.2f x memcpy" % (label, nbytes / seconds / 1e6, seconds,
                                                        memcpy_seconds / seconds))


def main():
    rng = np.random.default_rng(0)
    cases = [
        ("Conv2D 3x3x256x256", "Conv2D", [3, 3, 256, 256], 256),
        ("MatMul 4096x4096", "MatMul", [4096, 4096], 4096),
    ]
    for title, op, shape, outputs in cases:
        value = rng.standard_normal(shape).astype(np.float32)
        bias = rng.standard_normal(outputs).astype(np.float32)
        nbytes = value.nbytes
        print("%s: %.1f MB of float32 weights" % (title, nbytes / 1e6))
        t_new = best_of(9, lambda: value.copy())
        dst = np.empty_like(value)
        t_into = best_of(9, lambda: np.copyto(dst, value))

        attrs = dict(weight_shape=shape, weight_value=value, bias_value=bias, weight_format="int16",
                     bias_format="int16", weight_scale=None, bias_scale=None, data_format="int16",
                     out_format="int16")
        t_fp16 = best_of(9, lambda: ig.layout_weights(op, attrs))
        report("layout_weights, fp16 codes  [headline]", nbytes, t_fp16, t_new)
        attrs_q = dict(attrs, weight_format="int8", bias_format="int8", weight_scale=0.01, bias_scale=0.01)
        t_q = best_of(9, lambda: ig.layout_weights(op, attrs_q))
        report("layout_weights, int8 codes", nbytes, t_q, t_new)
        report("memcpy into a new array (numpy copy)", nbytes, t_new, t_new)
        report("memcpy into an existing array (copyto)", nbytes, t_into, t_new)
        t_lists = best_of(2, lambda: ig.update_weights(op, attrs))
        report("update_weights, host lists", nbytes, t_lists, t_new)


if __name__ == "__main__":
    main()
