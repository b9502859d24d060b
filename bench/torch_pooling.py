"""Compile time per operator of a spatial-pyramid head on a 16-channel feature map.

The head: max and average 2 x 2 pooling, a global average pool, a mean over height and
width, and a x2 nearest upsample of the max pooling (the traced model of
tests/cli/test_torch_pooling_head.py), at 56 x 56 and 224 x 224.

Timed, in one run, for every operator (best of the repeats):
  * the compiler: the operator's hooks on a channels-last model input (or, for the mean,
    one in the model's layout), placed in memory: gen_shape, acquire_tmp_size and
    write_op_cmd, the commands written through the lowering;
  * torch: the same operation evaluated on a tensor of that size, on one thread (what the
    hooks stand for while compiling; the reference scale of the figure).
and the whole compile of the traced head through the PyTorch driver (process_ops).

Run: python bench/torch_pooling.py [repeats]
"""
import os
import sys
import tempfile
import warnings

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tests.cli.test_torch_pooling_head import Pyramid  # noqa: E402  the head the end-to-end test compiles
from torch_compile_timing import best_of  # noqa: E402  the benches' timer

torch.set_num_threads(1)
F = torch.nn.functional
REPEATS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
CHANNELS = 16

# operator class, attributes, torch's operation of a channels-first tensor, input held channels last
OPERATORS = [
    ("MaxPool2d", {"kernel": [2, 2], "stride": [2, 2], "padding": [0, 0], "dilation": [1, 1]},
     lambda x: F.max_pool2d(x, 2), True),
    ("AvgPool2d", {"kernel": [2, 2], "stride": [2, 2], "padding": [0, 0]}, lambda x: F.avg_pool2d(x, 2), True),
    ("AdaptiveAvgPool2d", {"output_size": [1, 1]}, lambda x: F.adaptive_avg_pool2d(x, 1), True),
    ("ReduceMean", {"dim": [2, 3], "keepdim": False}, lambda x: x.mean([2, 3]), False),
    ("UpSampleNearest", {"scale_factor": 2}, lambda x: F.interpolate(x, scale_factor=2, mode="nearest"), True),
]


def hooks_time(tl, tracker, cls, attrs, side, channels_last):
    shape = [1, side, side, CHANNELS] if channels_last else [1, CHANNELS, side, side]
    if cls == "UpSampleNearest":
        shape = [1, side // 2, side // 2, CHANNELS]  # it upsamples the max pooling's output

    def run():
        data = tl.Placeholder("x", [], {"transpose_dim": [0, 3, 1, 2] if channels_last else None}, tracker)
        data.data_format = "NS" if channels_last else "SAME"
        data.gen_shape(list(shape))
        data.io_type, data.data_addr = "in", 0
        op = getattr(tl, cls)("op", ["x"], dict(attrs), tracker)
        op.input_ops = [data]
        op.data_format = "NS" if channels_last else "SAME"
        op.gen_shape()
        op.acquire_tmp_size()
        op.io_type, op.data_addr, op.cmd_addr, op.tmp_addr = "", 0, 0, 1 << 20
        op.write_op_cmd()
        return op
    return best_of(run, REPEATS), len(run().cmd_type)


def torch_time(fn, side, cls):
    x = torch.randn(1, CHANNELS, side // 2 if cls == "UpSampleNearest" else side, side // 2 if cls == "UpSampleNearest" else side)
    return best_of(lambda: fn(x), REPEATS)


def compile_time(side):
    from npu_compiler.d180.config import Config
    from npu_compiler.platform.torch_driver import CompileDriver
    with tempfile.TemporaryDirectory() as d, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.trace(Pyramid(), torch.randn(1, CHANNELS, side, side)).save(os.path.join(d, "head.pt"))
        Config.CONFIG_DIR, Config.MODEL_FILE = d, "head.pt"
        Config.INPUT_OPS = {"x": [1, CHANNELS, side, side]}
        devnull = open(os.devnull, "w")
        stdout, sys.stdout = sys.stdout, devnull
        try:
            return best_of(lambda: CompileDriver().process_ops(), REPEATS)
        finally:
            sys.stdout = stdout
            devnull.close()


def main():
    import npu_compiler.v150.torch_layers as tl
    from npu_compiler.d180.config import Config
    from npu_compiler.v120.reference_tracker import ReferenceTracker
    Config.FLOAT_SIZE = 2
    tracker = ReferenceTracker()
    print("repeats: %d, torch threads: %d" % (REPEATS, torch.get_num_threads()))
    for side in (56, 224):
        print("\n%d x %d x %d:" % (side, side, CHANNELS))
        print("%-18s %10s %10s %8s %9s" % ("operator", "hooks ms", "torch ms", "ratio", "commands"))
        for cls, attrs, fn, channels_last in OPERATORS:
            ref = torch_time(fn, side, cls)
            try:
                hooks, commands = hooks_time(tl, tracker, cls, attrs, side, channels_last)
            except AssertionError as refused:  # what the commands cannot carry
                print("%-18s %10s %10.3f   refused: %s" % (cls, "-", ref * 1e3, refused))
                continue
            print("%-18s %10.3f %10.3f %8.2f %9d" % (cls, hooks * 1e3, ref * 1e3, hooks / ref, commands))
        try:
            print("whole head, process_ops: %.1f ms" % (compile_time(side) * 1e3))
        except (AssertionError, SystemExit) as refused:
            print("whole head: refused: %s" % refused)


if __name__ == "__main__":
    main()
