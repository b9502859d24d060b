"""Compile time of MobileNetV2 at 224 x 224 (the torchvision layout, width 1.0, random
weights, each depthwise convolution behind an explicit zero pad as the NPU needs it), by
stage and by operator, beside the time torch takes to trace it; torch on one thread.

Timed, in one run (best of the repeats):
  * torch: torch.jit.trace of the model, and one forward pass;
  * the whole compile through the PyTorch driver (process_ops), with the driver's own
    seconds per stage (`stage_seconds`), and the parcel (pack_into_parcel);
  * per operator type (the inputs aside), on the compiled graph as it stands (shapes set, memory placed): the
    shape step (gen_shape) and the commands (write_op_cmd) of every operator of the type,
    run again, summed and per operator; the words a second write gives are checked equal
    to the compile's (but the last operator's, whose chain the compile closed).

The network is tests/cli/test_torch_cnns.py's MobileNetV2-shaped class with torchvision's
settings (the test compiles the small one from npuc).

Run: python bench/torch_cnn_compile.py [repeats] [side]

Closing note (one run on the shared 15-core machine, best of 3): the compile takes 2.3 s
against a 1.1 s trace (2.1 x), the forward pass 54 ms. The optimiser's rewrites take 1.7 s
of it: with reshape built, linear_to_matmul and matmul_to_conv2d (COMPRESS false, the
default) now run, and each pass saves and reloads the 14 MB model; loading takes 0.2 s and
the shape stage (torch's evaluation of every node's record, the operators made and settled)
0.35 s. Planning and commands take 3 ms together. Per operator, the shape step and the
commands run again on the compiled graph take 0.01-0.04 ms (a Pad 0.03 ms, a depthwise
convolution 0.03 ms, a Conv2d 0.03 ms): the operators' own C++ is not where the time goes.
"""
import os
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tests.cli.test_torch_cnns import mobilenet_v2, randomised  # noqa: E402  the network the test compiles
from torch_compile_timing import REPEATS, print_compile, time_compile  # noqa: E402

SIDE = int(sys.argv[2]) if len(sys.argv) > 2 else 224


def parcel_and_operators(driver):
    """(seconds of pack_into_parcel, per_operator(driver)) of a compiled driver."""
    start = time.perf_counter()
    driver.pack_into_parcel()
    return time.perf_counter() - start, per_operator(driver)


def per_operator(driver):
    """Seconds of the shape step and the commands of each operator type, run again on the
    compiled graph; the commands must come out as the compile wrote them."""
    times = {}
    last = [op for op in driver._ops if op.cmd][-1]  # its chain was closed after it wrote
    for op in driver._ops:
        if op.op_type == "Placeholder":  # fed its shape, no step of its own
            continue
        words = list(op.cmd)
        start = time.perf_counter()
        op.gen_shape()
        shaped = time.perf_counter()
        op.write_op_cmd()
        done = time.perf_counter()
        assert op is last or list(op.cmd) == words, op.name
        t = times.setdefault(op.op_type, [0, 0.0, 0.0])
        t[0] += 1
        t[1] += shaped - start
        t[2] += done - shaped
    return times


def main():
    torch.manual_seed(0)
    model = randomised(mobilenet_v2())
    x = torch.randn(1, 3, SIDE, SIDE)
    print("repeats: %d, torch threads: %d, MobileNetV2 at %d x %d" % (REPEATS, torch.get_num_threads(), SIDE, SIDE))
    times = time_compile(model, {"x": x}, after=parcel_and_operators)
    parcel, ops = times.after
    print_compile(times)
    print("pack_into_parcel %.1f ms" % (parcel * 1e3))
    print("%-18s %6s %12s %12s %14s" % ("operator", "count", "shape ms", "commands ms", "per operator ms"))
    for op_type, (n, shape, commands) in sorted(ops.items(), key=lambda kv: -(kv[1][1] + kv[1][2])):
        print("%-18s %6d %12.2f %12.2f %14.3f" % (op_type, n, shape * 1e3, commands * 1e3, (shape + commands) / n * 1e3))


if __name__ == "__main__":
    main()
