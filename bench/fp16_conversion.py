"""fp16 conversion of 10 million values: the native converter against numpy's astype.

Run: python bench/fp16_conversion.py
"""
import time

import numpy as np

import npu_compiler.d180.numeric_support as ns

N = 10_000_000
REPEAT = 5


def best(fn):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    rng = np.random.default_rng(0)
    values = (rng.standard_normal(N) * 100).astype(np.float32)
    bits = values.view(np.uint32)
    halves = np.zeros(N, dtype=np.uint16)
    back = np.zeros(N, dtype=np.uint32)

    t_numpy = best(lambda: values.astype(np.float16))
    t_native = best(lambda: ns.tessel_float_32_to_16(bits, halves, N, ns.EXP_BITS))
    assert np.array_equal(halves, values.astype(np.float16).view(np.uint16))
    t_numpy_back = best(lambda: halves.view(np.float16).astype(np.float32))
    t_native_back = best(lambda: ns.tessel_float_16_to_32(halves, back, N, ns.EXP_BITS))
    t_lists = best(lambda: ns.float32_to_float16(values))

    print("fp32 -> fp16, %d values" % N)
    print("  numpy astype(np.float16):    %7.2f ms" % (t_numpy * 1e3))
    print("  native converter:            %7.2f ms   (%.1fx numpy's speed)" % (t_native * 1e3, t_numpy / t_native))
    print("fp16 -> fp32")
    print("  numpy astype(np.float32):    %7.2f ms" % (t_numpy_back * 1e3))
    print("  native converter:            %7.2f ms   (%.1fx numpy's speed)" % (t_native_back * 1e3, t_numpy_back / t_native_back))
    print("float32_to_float16 (array in, nested lists out): %.1f ms" % (t_lists * 1e3))


if __name__ == "__main__":
    main()
