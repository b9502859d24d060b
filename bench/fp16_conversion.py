"""fp16 conversion: the compiler's public entries and its kernel, each against numpy doing
the same job end to end, in one run.

- float32_to_float16 (numeric_support): the same input (a 2-D array, or the same values as
  nested lists) to the same output kind (nested lists of fp16 bit patterns as ints). numpy:
  astype(float16).view(uint16).tolist(), after np.asarray for list input.
- float16_to_float32 (numeric_support): a flat list of bit patterns to a tuple of floats.
  numpy: tuple(np.asarray(..., uint16).view(float16).astype(float32).tolist()).
- the kernel (tessel_float_32_to_16 / tessel_float_16_to_32 of the native library, F16C)
  against numpy's cast, both writing into buffers allocated once before the timing.

Prints the best of REPEAT runs of each and the ratio compiler time / numpy time (below 1:
the compiler is faster).

    python bench/fp16_conversion.py [rows] [cols]
"""
import sys
import time

import numpy as np

import npu_compiler.d180.numeric_support as ns

REPEAT = 5
KERNEL_N = 10_000_000


def best(fn):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def row(label, t_ours, t_numpy):
    print("  %-44s %9.2f ms   numpy %9.2f ms   ratio %.2f" % (label, t_ours * 1e3, t_numpy * 1e3, t_ours / t_numpy))


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    cols = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    rng = np.random.default_rng(0)
    matrix = (rng.standard_normal((rows, cols)) * 100).astype(np.float32)
    nested = matrix.tolist()
    patterns = matrix.astype(np.float16).view(np.uint16).ravel().tolist()

    def numpy_encode(value):
        return np.asarray(value, dtype=np.float32).astype(np.float16).view(np.uint16).tolist()

    def numpy_decode(value):
        return tuple(np.asarray(value, dtype=np.uint16).view(np.float16).astype(np.float32).tolist())

    # Same results first: the comparison is only fair if both do the whole job.
    assert ns.float32_to_float16(matrix) == numpy_encode(matrix)
    assert ns.float32_to_float16(nested) == numpy_encode(nested)
    assert ns.float16_to_float32(patterns) == numpy_decode(patterns)

    print("public entries, %d x %d values (%d), compiler vs numpy" % (rows, cols, rows * cols))
    row("float32_to_float16(2-D float32 array)", best(lambda: ns.float32_to_float16(matrix)),
        best(lambda: numpy_encode(matrix)))
    row("float32_to_float16(nested lists of floats)", best(lambda: ns.float32_to_float16(nested)),
        best(lambda: numpy_encode(nested)))
    row("float16_to_float32(list of patterns)", best(lambda: ns.float16_to_float32(patterns)),
        best(lambda: numpy_decode(patterns)))

    values = (rng.standard_normal(KERNEL_N) * 100).astype(np.float32)
    bits = values.view(np.uint32)
    halves = np.zeros(KERNEL_N, dtype=np.uint16)
    numpy_halves = np.zeros(KERNEL_N, dtype=np.float16)
    back = np.zeros(KERNEL_N, dtype=np.uint32)
    numpy_back = np.zeros(KERNEL_N, dtype=np.float32)
    ns.tessel_float_32_to_16(bits, halves, KERNEL_N, ns.EXP_BITS)
    np.copyto(numpy_halves, values, casting="unsafe")
    assert np.array_equal(halves, numpy_halves.view(np.uint16))

    print("kernel, %d values into buffers allocated once, compiler vs numpy" % KERNEL_N)
    row("tessel_float_32_to_16", best(lambda: ns.tessel_float_32_to_16(bits, halves, KERNEL_N, ns.EXP_BITS)),
        best(lambda: np.copyto(numpy_halves, values, casting="unsafe")))
    row("tessel_float_16_to_32", best(lambda: ns.tessel_float_16_to_32(halves, back, KERNEL_N, ns.EXP_BITS)),
        best(lambda: np.copyto(numpy_back, numpy_halves, casting="unsafe")))


if __name__ == "__main__":
    main()
