"""Native command calls per second: through the binding (`npu_compiler.d100.native_cmdlib`)
against the stand-in library's own rate (direct C++ calls, bench/cpp/native_cmdlib_bench.cpp,
built here on first use), and against a ctypes binding of the same symbol, in one run.

Each run writes COUNT vector-copy commands into a new image, each at the offset its
predecessor's size gives (the operators' protocol: a fresh content per call, the result
added to the running size), with the records passed by byref() and as themselves.
Prints the best of REPEAT runs and the ratios.

    python bench/native_cmdlib_calls.py [count]
"""
import ctypes
import os
import subprocess
import sys
import tempfile
import time

import npu_compiler.d100.native_cmdlib as nc
from npu_compiler.platform.native_image import FILE_NAMES

REPEAT = 5
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def own_rate(count):
    build = os.path.join(ROOT, "build", "cppbench")
    binary = os.path.join(build, "bench_native_cmdlib")
    subprocess.run(["cmake", "-S", os.path.join(ROOT, "bench", "cpp"), "-B", build, "-G", "Ninja"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "bench_native_cmdlib"], check=True,
                   stdout=subprocess.DEVNULL)
    out = subprocess.run([binary, str(count)], check=True, capture_output=True, text=True).stdout
    return float(out.split()[1])


def host_rate(count, call, wrap):
    directory = tempfile.mkdtemp()
    paths = [ctypes.create_string_buffer(os.path.join(directory, n).encode()) for n in FILE_NAMES]
    config = nc.get_cmd_para()
    src, dst = nc.CmdVector(nc.CPU_IN_ADDR, 0, 64), nc.CmdVector(nc.CPU_OUT_ADDR, 0, 64)
    tail = ctypes.c_int32(-1)
    tail_pointer = ctypes.pointer(tail)
    best = 1e30
    for _ in range(REPEAT):
        assert nc.tessel_cmd_init(*paths, ctypes.byref(config)) == 0
        start = time.perf_counter()
        offset = 0
        for i in range(count):
            offset += call(wrap(src), wrap(dst), wrap(nc.CmdContent(offset, i > 0, tail_pointer)))
        best = min(best, time.perf_counter() - start)
        assert nc.tessel_cmd_exit() == 0 and offset == 32 * count
    os.rmdir(directory)
    return count / best


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 200000
    by_ctypes = ctypes.CDLL(nc.lib_path).TESSEL_CMD_VectorCopy
    by_ctypes.restype = ctypes.c_int32
    by_ctypes.argtypes = [ctypes.POINTER(nc.CmdVector), ctypes.POINTER(nc.CmdVector), ctypes.POINTER(nc.CmdContent)]
    native = own_rate(count)
    print("vector-copy commands per second, %d per image, best of %d; the library itself: %.0f"
          % (count, REPEAT, native))
    for label, wrap in (("byref(record)", ctypes.byref), ("record itself", lambda record: record)):
        binding = host_rate(count, nc.tessel_vector_copy, wrap)
        through_ctypes = host_rate(count, by_ctypes, wrap)
        print("  %-14s binding %9.0f   ctypes %9.0f   ratio %.2f   binding / library %.3f"
              % (label, binding, through_ctypes, binding / through_ctypes, binding / native))

if __name__ == "__main__":
    main()
