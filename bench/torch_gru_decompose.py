"""Compile time of a GRU under DECOMPOSE_GRU against the sequence length T, beside the
one-operator GRU (DECOMPOSE_GRU off) of the same model, torch on one thread.

The model: torch.nn.GRU(16, 16), one layer, batch 1, with a state input, traced on
[T, 1, 16]. Each compile runs the PyTorch driver's process_ops in this process (the
collector off, as npuc runs it); the figure is the wall time of the compile (the median of
ROUNDS rounds, each compiling every length once), its stages as the driver times them, and the time per step. The
decomposition makes about twenty nodes per step: a compile whose time grows linearly with T
shows a flat time per step.

Run: python bench/torch_gru_decompose.py [T ...]   (default 100 1000 5000)
     python bench/torch_gru_decompose.py --linear [T ...]   (default 100 400 1000)
     python bench/torch_gru_decompose.py --linear --trees PYTHON ... [T ...]

With --trees, the decomposed compile alone, one compile a process, run by each interpreter
given (each a virtual environment with one tree's package installed: the tree before and
after a change) in turn, ROUNDS interleaved rounds (bench/tree_rounds.py), the medians side
by side.

With --linear the model is the one users write around a GRU: torch.nn.GRU(16, 32,
batch_first=True) and a torch.nn.Linear(32, 8) on its output sequence, traced on [1, T, 16].
The product behind the GRU is rewritten, which puts reshapes and permutes behind every step
of the decomposition, so the layout stages see a graph several times the GRU's alone.

Closing note for --linear (--trees: one compile a process, torch on one thread, medians of 3
rounds, each compiling every length with the tree before, 2ce6698, and after in turn, load 11
to 30): the GRU with its Linear at T = 100 / 400 / 1000 takes 0.65 / 2.43 / 6.63 s (6.5 / 6.1 /
6.6 ms per step, 1000 against 100 1.03) where the tree before took 0.73 / 3.42 / 9.28 s (7.3 /
8.6 / 9.3, 1.27; 1.16 and 1.36 in two more runs of both at load 20 to 36, this tree 1.07 and
1.24 before its last step). The compile takes the passes' work in the held graph, never saved
and loaded back: torch's dead-code and constant-pooling passes run on it, and the constants
the compile makes operators of (tensors, numbers a subtraction reads) are placed as a reload
places them, from their first reads (0.03 / 0.53 s at T = 100 / 1000, where the save and
reload took 0.1 / 2.2 s; a walk placing every constant before its first reader took 1.35 s
at T = 1000). Stages at T = 1000: rewrites 3.14 s (5.70 before), shapes 2.78, roles 0.49.
What the rewrites stage still spends at T = 1000 (one compile, in process): decompose_gru
0.3 s, linear_to_matmul 0.45, matmul_to_conv2d 1.1-1.3, the survey 0.2, the hand-over 0.5
(torch's dead-code pass 0.10 and pooling 0.21 of it, each 15-18 times their T = 100 figures:
the pooling moves each of the passes' fresh constants to the graph's front, and torch renumbers
the block's order as the front fills).

Closing note for --linear (one compile a process, torch on one thread, medians of 3 rounds,
each round compiling every case with the tree before and after in turn, load 8 to 12): the
GRU with its Linear at T = 100 / 400 / 1000 takes 0.73 / 3.04 / 8.88 s (7.3 / 7.6 / 8.9 ms per
step, 1000 against 100 1.22; 1.18 in a run of the same design at load 10 to 20) where the tree
before took 1.03 / 4.85 / 13.71 s (10.3 / 12.1 / 13.7, 1.33). The passes work on the module the compile loaded and leave their edits on the
held graph, saved and loaded back once when they are done: the model is loaded twice and
saved once in all, where it was loaded six times and saved four (each save and load of the
40,000-node graph 0.2-0.5 s and 0.9-1.8 s at T = 1000, a quarter of them at T = 250). The
weight survey takes the shapes of the products' convolutions from the pass that made them
(2.1 s of the run it made of the whole model at T = 1000). Stages at T = 1000: rewrites 5.54 s
(10.31 before), shapes 2.61, roles 0.47; the one save and load left are 2.2 s of the
rewrites, torch's, and grow faster than the graph (0.1 s at T = 100).

Closing note for --linear and the GRU alone (the shared machine under load, medians of 3
rounds, each round compiling every case with the tree before and after in turn, torch on one
thread; each compile in a process of its own): the GRU with its Linear at T = 100 / 400 /
1000 takes 0.96 / 4.69 / 15.38 s (9.6 / 11.7 / 15.4 ms per step, 1000 against 100 1.60)
where the tree before took 1.10 / 5.41 / 17.31 s (11.0 / 13.5 / 17.3, 1.57): the passes
evaluate a copy of the held graph over the held module instead of loading the scratch file
once more (matmul_to_conv2d's run of the product's data, 2 s a load at T = 1000). The GRU
alone at T = 1000 takes 14.4 s (14.2 s before; at T = 100 0.96 s): its evaluations need no
run. Since its products are rewritten as every other (one kernel per weight), the GRU alone
compiles twice the nodes it did (20,000 to 40,000 at T = 1000), with two more saves and
reloads and the survey's load of the rewritten model; each save and reload of that graph
takes torch 2.7 s, 5.6 times the 0.49 s at T = 250, and every pass ends in one. That is
what grows: the rewrites stage 6.4 / 8.5 / 11.8 ms per step, the shapes stage 2.4 / 2.5 /
2.9. The next step is one save and reload per compile (the passes' edits kept on the held
graph, the names read back once at the end) and a survey of the held module.

Closing note for --linear (the shared 15-core machine under a load of 20 to 35, one compile
a round, medians of 3 rounds interleaved with a build of the tree before the layout
permutes were placed in one walk, 3f867fc): T = 100 / 400 / 1000 took 1.32 / 6.72 / 20.85 s
(13.2 / 16.8 / 20.9 ms per step, 1000 against 100 1.58) where they took 1.82 / 16.64 /
87.29 s (18.2 / 41.6 / 87.3 ms per step, 4.80). The roles stage, 0.54 / 10.34 / 68.22 s
then, is 0.05 / 0.22 / 0.72 s: the layout permutes' pass walked the whole decision list and
the whole operator list for every permute, and a rewritten product adds four to six. What
still grows faster than the graph is the rewrites stage (0.90 / 5.12 / 16.04 s, 9.0 to 16.0
ms per step), every pass of which ends in torch's save, load and inline of the whole
module, and the shapes stage a little (3.2 to 3.5 ms per step).

Closing note (the shared 15-core machine, quiet, best of 3): 3.9 / 4.8 / 6.1 ms per step
at T = 100 / 1000 / 5000 (T = 5000: rewrites 2.5, shapes 2.8, roles 0.4, planning 0.1,
commands 0.2 ms per step), where it was 8.7 / 17.6 / 13.9 with the memory plan alone growing
from 0.47 s at T = 1000 to 7.96 s at T = 5000. Two steps were not linear: the DATA allocator
scanned its lists of zones for every placement and release (every step's output stays live
until the final concatenation), now indexed; and the weight survey loaded the whole
unrolled model once more though it has no convolution (torch's load grows faster than the
graph). Reading every node's inputs and outputs by position, not through torch's iterators
(each ends in an exception inside torch's binding), took the constant down. The time per
step still grows by about a quarter from T = 1000 to 5000, and it does so in every stage
alike, the plainest linear passes included: no one step stands out, as a larger working
set (a graph of a hundred thousand nodes) would make it. The one-operator GRU is a fixed
0.05 s.

Closing note for the GRU alone after its products became convolutions (--trees against
3f867fc, one compile a process, torch on one thread, medians of 3 interleaved rounds, the
15-core machine at a load of 1 to 3): 0.36 / 3.78 s at T = 100 / 1000 where 3f867fc takes
0.36 / 4.17 s (two earlier runs: 0.51 / 4.29 against 0.49 / 4.29, 0.38 / 4.33 against 0.46 /
4.73); npuc at T = 1000 peaks at 409 MiB against 407. Each product is now a convolution
between two reshapes and two layout permutes (3,314 operators at T = 100 against 2,512), and
inference had run torch on random examples for every one of them: a convolution 123 us, a
reshape 49, an addition 51 at T = 1000. Inference now records the shape of a value nobody
knows by PyTorch's rules for the element-wise functions, the arithmetic, reshape and the
convolutions (record_shapes.hpp), which took the shapes stage from 3.0-3.2 s to 1.9-2.3;
the rewrites stage had already dropped from 1.9-2.4 s to 1.2-1.5 (the constants and int
lists of the products made once).
"""
import contextlib
import gc
import io
import os
import sys
import tempfile
import time
import warnings

import torch

ONE = sys.argv[1:2] == ["--one"]  # a child of --trees: this interpreter's own package
if not ONE:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
torch.set_num_threads(1)


def _trees(args):
    """The interpreters after --trees (its arguments that are no number and no option), and
    the other arguments."""
    if "--trees" not in args:
        return [], args
    k = args.index("--trees")
    pythons = [a for a in args[k + 1:] if not a.isdigit() and not a.startswith("--")]
    return pythons, [a for a in args if a != "--trees" and a not in pythons]


TREES, _ARGS = _trees(sys.argv[1:]) if not ONE else ([], [])
LINEAR = "--linear" in _ARGS
STEPS = [int(a) for a in _ARGS if a != "--linear"] or ([100, 400, 1000] if LINEAR else [100, 1000, 5000])


class Gru(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.gru = torch.nn.GRU(16, 16, 1)

    def forward(self, x, h):
        return self.gru(x, h)[0]


class GruLinear(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.gru = torch.nn.GRU(16, 32, batch_first=True)
        self.linear = torch.nn.Linear(32, 8)

    def forward(self, x):
        return self.linear(self.gru(x)[0])


def traced(steps):
    """The traced model of `steps` steps and its INPUT_OPS."""
    if LINEAR:
        x = torch.randn(1, steps, 16)
        return torch.jit.trace(GruLinear().eval(), x), {"x": [1, steps, 16]}
    x, h = torch.randn(steps, 1, 16), torch.randn(1, 1, 16)
    return torch.jit.trace(Gru().eval(), (x, h)), {"x": [steps, 1, 16], "h": [1, 1, 16]}


ROUNDS = 3


def median(values):
    return sorted(values)[len(values) // 2]


def compile_once(folder, steps, inputs, decompose):
    from npu_compiler.d180.config import Config
    from npu_compiler.platform.torch_driver import CompileDriver
    Config.CONFIG_DIR, Config.MODEL_FILE = folder, "gru%d.pt" % steps
    Config.INPUT_OPS = inputs
    Config.DECOMPOSE_GRU = decompose
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        driver = CompileDriver()
        with contextlib.redirect_stdout(io.StringIO()):  # the driver's reports
            driver.process_ops()
        seconds = time.perf_counter() - start
    finally:
        gc.enable()
    return seconds, driver.stage_seconds


def main():
    """Every sequence length compiled once a round, ROUNDS rounds interleaved (so a change of
    the machine's load reaches every length alike); the medians of the rounds."""
    torch.manual_seed(0)
    with tempfile.TemporaryDirectory() as folder:
        inputs = {}
        for steps in STEPS:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                model, inputs[steps] = traced(steps)
                model.save(os.path.join(folder, "gru%d.pt" % steps))
        runs = {steps: {"one": [], "unrolled": [], "stages": []} for steps in STEPS}
        for _ in range(ROUNDS):
            for steps in STEPS:
                runs[steps]["one"].append(compile_once(folder, steps, inputs[steps], False)[0])
                seconds, stages = compile_once(folder, steps, inputs[steps], True)
                runs[steps]["unrolled"].append(seconds)
                runs[steps]["stages"].append(stages)
        per_step = []
        for steps in STEPS:
            r = runs[steps]
            one, unrolled = median(r["one"]), median(r["unrolled"])
            stages = {k: median([s[k] for s in r["stages"]]) for k in r["stages"][0]}
            per_step.append(unrolled / steps)
            print("T=%-5d one-operator GRU %7.2f s   decomposed %8.2f s   %7.2f ms per step   stages: %s" % (
                steps, one, unrolled, 1000 * unrolled / steps, ", ".join("%s %.2f" % kv for kv in stages.items())),
                flush=True)
        print("per-step cost, longest against shortest sequence: %.2f" % (per_step[-1] / per_step[0]))


def one():
    """A child of --trees: `--one <folder> <T> <linear>` compiles the saved model of T steps
    once, decomposed, and prints its seconds and stages as JSON."""
    global LINEAR
    import json
    folder, steps, LINEAR = sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
    inputs = {"x": [1, steps, 16]} if LINEAR else {"x": [steps, 1, 16], "h": [1, 1, 16]}
    seconds, stages = compile_once(folder, steps, inputs, True)
    print(json.dumps({"seconds": seconds, "stages": dict(stages)}))


def side_by_side():
    """The decomposed compile of every length by every tree, one compile a process."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from tree_rounds import print_side_by_side, tree_rounds
    torch.manual_seed(0)
    with tempfile.TemporaryDirectory() as folder:
        for steps in STEPS:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                traced(steps)[0].save(os.path.join(folder, "gru%d.pt" % steps))
        cases = [(folder, steps, int(LINEAR)) for steps in STEPS]
        runs = tree_rounds(os.path.abspath(__file__), cases, TREES, ROUNDS)
        print_side_by_side(runs, lambda case: "T=%-5d" % case[1], lambda case: case[1], "step")


if __name__ == "__main__":
    one() if ONE else side_by_side() if TREES else main()
