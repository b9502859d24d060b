"""Compile time of traced chains of compile-time folds: permutes and arithmetic of constants.

    python bench/torch_constant_folds.py [length ...]     (default: 100 1000)

Each chain starts from a buffer of [1, 8, 16, 16] and cycles through a permute into channels
last, a sum with a second buffer, a permute back and a product with the first buffer, all
known while compiling, so every node is folded; the last result is added to the one input.
Torch runs on one thread. For each chain the PyTorch compile driver's `process_ops` and
`pack_into_parcel` run RUNS times on fresh drivers (as bench/torch_eltwise_chain.py runs
them); the fastest run is shown per node, with the share spent inside torch's functions.
"""
import os
import sys
import tempfile
import time
import warnings

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_eltwise_chain import RUNS, compile_once  # noqa: E402

SHAPE = (1, 8, 16, 16)


class Folds(torch.nn.Module):
    def __init__(self, length):
        super().__init__()
        self.length = length
        g = torch.Generator().manual_seed(0)
        self.register_buffer("a", torch.rand(SHAPE, generator=g) + 0.5)
        self.register_buffer("b", torch.rand(1, 16, 16, 8, generator=g) + 0.5)

    def forward(self, x):
        y = self.a
        for i in range(self.length):
            step = i % 4
            if step == 0:
                y = y.permute(0, 2, 3, 1)
            elif step == 1:
                y = y + self.b
            elif step == 2:
                y = y.permute(0, 3, 1, 2)
            else:
                y = y * self.a
        return x + (y if self.length % 4 == 0 else self.a)


def run(length):
    from npu_compiler.v150.config import Config
    folder = tempfile.mkdtemp()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.trace(Folds(length).eval(), torch.rand(SHAPE)).save(os.path.join(folder, "folds.pt"))
    Config.CONFIG_DIR, Config.MODEL_FILE = folder, "folds.pt"
    Config.INPUT_OPS = {"x": list(SHAPE)}
    runs = [compile_once(folder) for _ in range(RUNS)]
    best = min(runs, key=lambda r: r["total"])
    print("chain of %d folds: %d operators; compile %.3f s, %.3f ms a node; in torch's functions %.0f%% (%d calls)"
          % (length, best["operators"], best["total"], 1e3 * best["total"] / length,
             100 * best["probes"] / best["total"], best["probe_calls"]))


def main():
    torch.set_num_threads(1)
    for length in [int(a) for a in sys.argv[1:]] or [100, 1000]:
        run(length)


if __name__ == "__main__":
    main()
