"""Compile time of a GRU under DECOMPOSE_GRU against the sequence length T, beside the
one-operator GRU (DECOMPOSE_GRU off) of the same model, torch on one thread.

The model: torch.nn.GRU(16, 16), one layer, batch 1, with a state input, traced on
[T, 1, 16]. Each compile runs the PyTorch driver's process_ops in this process (the
collector off, as npuc runs it); the figure is the wall time of the compile, its stages as
the driver times them, and the time per step of the sequence. The decomposition makes
about twenty nodes per step: a compile whose time grows linearly with T shows a flat time
per step.

Run: python bench/torch_gru_decompose.py [T ...]   (default 100 1000 5000)
"""
import gc
import os
import sys
import tempfile
import time
import warnings

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
torch.set_num_threads(1)

STEPS = [int(a) for a in sys.argv[1:]] or [100, 1000, 5000]


class Gru(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.gru = torch.nn.GRU(16, 16, 1)

    def forward(self, x, h):
        return self.gru(x, h)[0]


def compile_seconds(folder, steps, decompose):
    from npu_compiler.d180.config import Config
    from npu_compiler.platform.torch_driver import CompileDriver
    Config.CONFIG_DIR, Config.MODEL_FILE = folder, "gru%d.pt" % steps
    Config.INPUT_OPS = {"x": [steps, 1, 16], "h": [1, 1, 16]}
    Config.DECOMPOSE_GRU = decompose
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        driver = CompileDriver()
        driver.process_ops()
        seconds = time.perf_counter() - start
    finally:
        gc.enable()
    return seconds, driver.stage_seconds


def main():
    torch.manual_seed(0)
    with tempfile.TemporaryDirectory() as folder:
        rows = []
        for steps in STEPS:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                torch.jit.trace(Gru().eval(), (torch.randn(steps, 1, 16), torch.randn(1, 1, 16))).save(
                    os.path.join(folder, "gru%d.pt" % steps))
            one, _ = compile_seconds(folder, steps, False)
            unrolled, stages = compile_seconds(folder, steps, True)
            rows.append((steps, one, unrolled, stages))
            print("T=%-5d one-operator GRU %7.2f s   decomposed %8.2f s   %7.2f ms per step   stages: %s" % (
                steps, one, unrolled, 1000 * unrolled / steps,
                ", ".join("%s %.2f" % (k, v) for k, v in stages.items())), flush=True)
        per_step = [u / t for t, _, u, _ in rows]
        print("per-step cost, longest against shortest sequence: %.2f" % (per_step[-1] / per_step[0]))


if __name__ == "__main__":
    main()
