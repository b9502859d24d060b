"""Compile time of traced chains of element-wise nodes, per node and by stage.

    python bench/torch_eltwise_chain.py [length ...]     (default: 100 1000)

Each chain is a traced module over one input of [1, 8, 16, 16] that cycles through
sigmoid, a product with the input, tanh, relu, abs, a sum with a constant of the input's
shape, exp and a reciprocal square root: as many element-wise nodes as its length. Torch
runs on one thread. For each chain the PyTorch compile driver's `process_ops` and
`pack_into_parcel` run RUNS times on fresh drivers; the fastest run is shown, per node and
by stage (the driver's `stage_seconds`), with the share of the compile spent inside
torch's own functions (the example tensors of the inference pass and the compile-time
folds, timed by wrapping the torch functions the compiler calls), and next to it torch's
own `jit.trace` of the same chain on the same machine (what producing the model file
already costs).
"""
import functools
import os
import sys
import tempfile
import time
import warnings

import torch

torch.set_num_threads(1)
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

RUNS = 3
SHAPE = (1, 8, 16, 16)
# torch functions the compile path calls (inference probes and folds)
PROBED = [(torch, n) for n in ("randn", "tensor", "sigmoid", "tanh", "exp", "log", "sqrt", "rsqrt", "abs", "mul",
                               "add", "sub", "div", "pow", "square", "reciprocal", "negative", "zeros", "zeros_like")]
PROBED += [(torch.nn.functional, n) for n in ("relu", "relu6", "selu", "silu", "hardtanh", "prelu")]


class Chain(torch.nn.Module):
    def __init__(self, length):
        super().__init__()
        self.length = length
        self.register_buffer("c", torch.full(SHAPE, 0.5))

    def forward(self, x):
        y = x
        for i in range(self.length):
            step = i % 8
            if step == 0:
                y = torch.sigmoid(y)
            elif step == 1:
                y = y * x
            elif step == 2:
                y = torch.tanh(y)
            elif step == 3:
                y = torch.relu(y)
            elif step == 4:
                y = torch.abs(y)
            elif step == 5:
                y = y + self.c
            elif step == 6:
                y = torch.exp(y)
            else:
                y = torch.rsqrt(y)
        return y


class ProbeClock:
    """Wraps the torch functions the compiler calls and adds up the time spent in them."""

    def __init__(self):
        self.seconds = 0.0
        self.calls = 0
        self.saved = []

    def __enter__(self):
        for owner, name in PROBED:
            real = getattr(owner, name)

            @functools.wraps(real)
            def timed(*args, _real=real, **kwargs):
                t = time.perf_counter()
                try:
                    return _real(*args, **kwargs)
                finally:
                    self.seconds += time.perf_counter() - t
                    self.calls += 1
            self.saved.append((owner, name, real))
            setattr(owner, name, timed)
        return self

    def __exit__(self, *exc):
        for owner, name, real in self.saved:
            setattr(owner, name, real)


def compile_once(folder):
    from npu_compiler.platform.torch_driver import CompileDriver
    driver = CompileDriver()
    with ProbeClock() as clock:
        t = time.perf_counter()
        driver.process_ops()
        t1 = time.perf_counter()
        driver.pack_into_parcel()
        t2 = time.perf_counter()
    stages = dict(driver.stage_seconds, parcel=t2 - t1)
    return {"total": t2 - t, "stages": stages, "probes": clock.seconds, "probe_calls": clock.calls,
            "operators": len(driver._ops)}


def run(length):
    from npu_compiler.v150.config import Config
    folder = tempfile.mkdtemp()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t = time.perf_counter()
        traced = torch.jit.trace(Chain(length).eval(), torch.rand(SHAPE) + 0.5)
        trace_seconds = time.perf_counter() - t
    traced.save(os.path.join(folder, "chain.pt"))
    Config.CONFIG_DIR, Config.MODEL_FILE = folder, "chain.pt"
    Config.INPUT_OPS = {"x": list(SHAPE)}
    runs = [compile_once(folder) for _ in range(RUNS)]
    best = min(runs, key=lambda r: r["total"])
    print("chain of %d nodes: %d operators; compile %.3f s (cold %.3f s), %.3f ms a node; torch's jit.trace %.3f s "
          "(compile / trace %.2f)" % (length, best["operators"], best["total"], runs[0]["total"],
                                      1e3 * best["total"] / length, trace_seconds, best["total"] / trace_seconds))
    print("  in torch's functions: %.3f s (%.0f%%), %d calls" % (best["probes"], 100 * best["probes"] / best["total"],
                                                                 best["probe_calls"]))
    for stage, seconds in best["stages"].items():
        print("  %-12s %8.3f ms a node" % (stage, 1e3 * seconds / length))


def main():
    lengths = [int(a) for a in sys.argv[1:]] or [100, 1000]
    for length in lengths:
        run(length)


if __name__ == "__main__":
    main()
