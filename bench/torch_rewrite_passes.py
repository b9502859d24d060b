"""Time of each TorchScript graph-optimiser pass (torch_rewrite) on MobileNetV2 at
224 x 224, beside the time torch takes to trace the model, torch on one thread.

Timed, in one run (best of the repeats; every repeat on a fresh holder of the traced model):
  * torch: torch.jit.trace of the model, and one forward pass;
  * the holder: construction (save, load, inline) and one save_module_after_optimize;
  * each pass in the order the PyTorch driver runs it: fused_conv2d_batch_norms,
    linear_to_matmul, matmul_to_conv2d, update_config (the weight survey), split_conv2d_relu,
    split_conv2d and split_matmul (with a cache of 16 KiB, so that the splits have work).

MobileNetV2 is written with torch.nn (torchvision does not import beside the pinned torch):
the torchvision layout, width 1.0, random weights, batch norms with random statistics.

Run: python bench/torch_rewrite_passes.py [repeats] [side]
     python bench/torch_rewrite_passes.py --linear-chain [layers ...]   (default 100 800)
     python bench/torch_rewrite_passes.py --linear-chain --trees PYTHON ... [layers ...]

With --trees, each chain's compile, one compile a process, run by each interpreter given
(each a virtual environment with one tree's package installed) in turn, 3 interleaved
rounds (bench/tree_rounds.py), the medians side by side.

With --linear-chain, the compile (the PyTorch driver's process_ops, the median of 3 rounds,
each compiling every chain once) of a chain of
torch.nn.Linear(16, 16) layers on one row, by stage, and its time per layer: each product is
rewritten into a convolution between reshapes and permutes, so a compile linear in the
graph's nodes shows a flat time per layer (the figure set against the shortest chain's).
Closing note for --linear-chain (--trees: one compile a process, medians of 3 rounds, each
compiling both chains with the tree before, 2ce6698, and after in turn, load 30 to 37): 100 /
800 Linears 0.31 / 2.38 s (3.1 / 3.0 ms per layer, 0.97) where they took 0.40 / 3.87 s (4.0 /
4.8, 1.20; 0.99 against 1.30 in another run of both); the rewrites stage 0.11 / 1.00 s (0.22
/ 2.56 before): the passes' work is handed on in the held graph, its constants placed as a
reload places them, where torch's save and reload of the 800 Linear classes' code took 0.9
and 0.75 s.

Closing note for --linear-chain (one compile a process, medians of 3 rounds, each compiling
both chains with the tree before and after the passes left their edits on the held graph,
load 8 to 12): 100 / 800 Linears 0.39 / 3.70 s (3.9 / 4.6 ms per layer, 1.19) where they took
0.62 / 6.61 s (6.2 / 8.3, 1.33); the rewrites stage 0.21 / 2.45 s (0.44 / 5.31 before): the
passes save and reload once, and the products behind a product need no run (their rows
follow from the graph). What still grows is that one save and reload (0.9 and 0.75 s at 800
Linears, 0.03 and 0.07 s at 100): torch's printer names each variable of the 800 Linear
classes' code, one file, against every name before it, and its load compiles the 800
classes. The graph handed on without that reload (its constants pooled by torch's own pass
in its place) gives every test model's image the same bytes but one:
a parameter read by two products of 3-D data differs in 4 bytes, where the operators' order
or names follow what the reload made of the graph. The next step is to find what of the
reload that image reads and give it from the held graph, and the reload gone.

Closing note for --linear-chain (medians of 3 rounds, each compiling both chains with the
tree before and after the passes evaluated the held module, each compile in a process of its
own): 100 / 800 Linears 0.64 / 6.63 s (6.4 / 8.3 ms per layer, 1.29) where they took
0.69 / 7.22 s (7.0 / 9.0, 1.30). The rewrites stage (0.45 / 5.35 s) still grows faster than
the chain: torch's save and reload of the rewritten graph after each pass.

Closing note for --linear-chain (the shared machine under a load of 20 to 35, one compile a
round, medians of 3 rounds interleaved with 3f867fc): 100 / 800 Linears 0.73 / 9.53 s (7.3 /
11.9 ms per layer, 1.63) where they took 0.85 / 12.73 s (8.5 / 15.9, 1.87); the roles stage
0.01 / 0.13 s where it was 0.07 / 4.55 s. The rewrites stage (0.55 / 6.81 s) is what still
grows: matmul_to_conv2d and the survey take about eight times as long for four times the
layers, in torch's save, load and graph passes rather than in the rewrites' own walks.

Closing note (the shared 15-core machine, medians of 3 rounds interleaved with a build of the
tree before the graph-fixed shapes, adc3d47): the compile's rewrites stage
(bench/torch_cnn_compile.py, linear_to_matmul, matmul_to_conv2d and the survey) 1.06 s
against 1.67 s. Per pass, matmul_to_conv2d 0.26 s against 0.42 s: the classifier's product
behind the pooling and flatten is settled by the graph (its weight a parameter, its data
2-D of the batch's rows), so the pass loads and runs nothing before its save, as
linear_to_matmul (0.26 s against 0.23 s) runs nothing for the layer's rank. The survey,
update_config, takes 0.20 s against 0.09 s: it loads the scratch file it surveys (about
0.12 s), where the older one read the held module. Construction and the bare save take
0.02-0.04 s more than then: the holder carries each node's module over every save.
"""
import contextlib
import io
import os
import sys
import time
import warnings

import torch

ONE = sys.argv[1:2] == ["--one"]  # a child of --trees: this interpreter's own package
if not ONE:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

torch.set_num_threads(1)
nn = torch.nn
CHAIN = "--linear-chain" in sys.argv[1:]
ARGS = [a for a in sys.argv[1:] if a != "--linear-chain"]
TREES = [a for a in ARGS[ARGS.index("--trees") + 1:] if not a.isdigit()] if "--trees" in ARGS else []
SIZES = [int(a) for a in ARGS if a.isdigit()] or [100, 800]
REPEATS = int(sys.argv[1]) if len(sys.argv) > 1 and not CHAIN and not ONE else 1
SIDE = int(sys.argv[2]) if len(sys.argv) > 2 and not CHAIN and not ONE else 224
CACHE = 16 * 1024


def conv_bn(cin, cout, kernel=3, stride=1, groups=1, act=True):
    layers = [nn.Conv2d(cin, cout, kernel, stride, kernel // 2, groups=groups, bias=False), nn.BatchNorm2d(cout)]
    return nn.Sequential(*layers, nn.ReLU6()) if act else nn.Sequential(*layers)


class InvertedResidual(nn.Module):
    def __init__(self, cin, cout, stride, expand):
        super().__init__()
        hidden = cin * expand
        layers = [conv_bn(cin, hidden, 1)] if expand != 1 else []
        layers += [conv_bn(hidden, hidden, 3, stride, hidden), conv_bn(hidden, cout, 1, act=False)]
        self.conv = nn.Sequential(*layers)
        self.residual = stride == 1 and cin == cout

    def forward(self, x):
        return x + self.conv(x) if self.residual else self.conv(x)


class MobileNetV2(nn.Module):
    SETTINGS = [(1, 16, 1, 1), (6, 24, 2, 2), (6, 32, 3, 2), (6, 64, 4, 2), (6, 96, 3, 1), (6, 160, 3, 2),
                (6, 320, 1, 1)]

    def __init__(self, classes=1000):
        super().__init__()
        layers, cin = [conv_bn(3, 32, stride=2)], 32
        for expand, cout, repeat, stride in self.SETTINGS:
            for i in range(repeat):
                layers.append(InvertedResidual(cin, cout, stride if i == 0 else 1, expand))
                cin = cout
        layers.append(conv_bn(cin, 1280, 1))
        self.features = nn.Sequential(*layers)
        self.classifier = nn.Sequential(nn.Dropout(0.2), nn.Linear(1280, classes))
        with torch.no_grad():
            for m in self.modules():
                if isinstance(m, nn.BatchNorm2d):
                    m.running_mean.normal_(0, 0.1)
                    m.running_var.uniform_(0.5, 1.5)

    def forward(self, x):
        x = nn.functional.adaptive_avg_pool2d(self.features(x), 1)
        return self.classifier(torch.flatten(x, 1))


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


PASSES = [
    ("fused_conv2d_batch_norms", lambda h: h.fused_conv2d_batch_norms()),
    ("linear_to_matmul", lambda h: h.linear_to_matmul()),
    ("matmul_to_conv2d", lambda h: h.matmul_to_conv2d()),
    ("update_config (survey)", lambda h: h.update_config()),
    ("split_conv2d_relu", lambda h: h.split_conv2d_relu(CACHE, False)),
    ("split_conv2d", lambda h: h.split_conv2d(CACHE, False)),
    ("split_matmul", lambda h: h.split_matmul(False)),
]


def main():
    from npu_compiler.d180.config import Config
    import npu_compiler.v120.torch_rewrite as tr
    torch.manual_seed(0)
    model = MobileNetV2().eval()
    x = torch.randn(1, 3, SIDE, SIDE)
    Config.INPUT_OPS, Config.MAX_CACHE_SIZE = {"x": [1, 3, SIDE, SIDE]}, CACHE
    trace, forward = float("inf"), float("inf")
    traced = None
    for _ in range(REPEATS):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            start = time.perf_counter()
            traced = torch.jit.trace(model, x)
            trace = min(trace, time.perf_counter() - start)
        with torch.no_grad():
            forward = min(forward, timed(lambda: traced(x)))
    best = {}
    logs = {}
    for _ in range(REPEATS):
        holder = [None]
        spent = {"construction": timed(lambda: holder.__setitem__(0, tr.optimize_graph(traced)))}
        h = holder[0]
        spent["save_module_after_optimize"] = timed(h.save_module_after_optimize)
        for name, run in PASSES:
            before = len(h.optimize_logs)
            with contextlib.redirect_stdout(io.StringIO()):  # the survey's advice
                spent[name] = timed(lambda: run(h))
            logs[name] = len(h.optimize_logs) - before
        for name, seconds in spent.items():
            best[name] = min(best.get(name, float("inf")), seconds)
        del h, holder
    print("repeats: %d, torch threads: %d, MobileNetV2 at %d x %d, cache %d bytes" % (REPEATS, torch.get_num_threads(),
                                                                                      SIDE, SIDE, CACHE))
    print("torch.jit.trace: %.1f ms, torch forward: %.1f ms\n" % (trace * 1e3, forward * 1e3))
    print("%-28s %10s %9s %9s" % ("step", "ms", "x trace", "rewrites"))
    for name, seconds in best.items():
        print("%-28s %10.1f %9.2f %9s" % (name, seconds * 1e3, seconds / trace, logs.get(name, "")))
    total = sum(best.values())
    print("%-28s %10.1f %9.2f" % ("all", total * 1e3, total / trace))
    print("\nEvery pass ends with a save, a load and an inline of the whole module (the holder's\n"
          "scratch file), about the cost of construction; a pass that evaluates shapes or computed\n"
          "weights loads and runs the saved model once more for all its candidates together, so the\n"
          "survey and the splits cost a few model runs, not one or more per convolution; the linear\n"
          "rewrites run nothing for what the graph fixes (the classifier's rank and rows).")


def chain_model(layers, folder):
    """Saves the traced chain of `layers` Linears in `folder`."""
    torch.manual_seed(0)
    model = nn.Sequential(*[nn.Linear(16, 16) for _ in range(layers)]).eval()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.trace(model, torch.randn(1, 16)).save(os.path.join(folder, "chain%d.pt" % layers))


def chain_compile(layers, folder):
    """(seconds, stage seconds) of one compile of the saved chain of `layers` Linears."""
    import gc
    from npu_compiler.d180.config import Config
    from npu_compiler.platform.torch_driver import CompileDriver
    Config.CONFIG_DIR, Config.MODEL_FILE = folder, "chain%d.pt" % layers
    Config.INPUT_OPS = {"input": [1, 16]}
    gc.collect()
    gc.disable()
    try:
        driver = CompileDriver()
        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):  # the driver's reports
            driver.process_ops()
        seconds = time.perf_counter() - start
    finally:
        gc.enable()
    return seconds, dict(driver.stage_seconds)


def linear_chain(rounds=3):
    """Every chain compiled once a round, `rounds` rounds interleaved; the medians."""
    import tempfile
    sizes = SIZES
    median = lambda values: sorted(values)[len(values) // 2]
    per_layer = []
    with tempfile.TemporaryDirectory() as folder:
        for layers in sizes:
            chain_model(layers, folder)
        runs = {layers: [] for layers in sizes}
        for _ in range(rounds):
            for layers in sizes:
                runs[layers].append(chain_compile(layers, folder))
        for layers in sizes:
            seconds = median([s for s, _ in runs[layers]])
            stages = {k: median([st[k] for _, st in runs[layers]]) for k in runs[layers][0][1]}
            per_layer.append(seconds / layers)
            print("%5d Linears: %7.2f s, %6.2f ms per layer   stages: %s" % (
                layers, seconds, 1e3 * seconds / layers, ", ".join("%s %.2f" % kv for kv in stages.items())),
                flush=True)
    print("per-layer cost, longest against shortest chain: %.2f" % (per_layer[-1] / per_layer[0]))


def one():
    """A child of --trees: `--one <folder> <layers>` compiles the saved chain once and prints
    its seconds and stages as JSON."""
    import json
    seconds, stages = chain_compile(int(sys.argv[3]), sys.argv[2])
    print(json.dumps({"seconds": seconds, "stages": stages}))


def chains_side_by_side():
    """Every chain's compile by every tree, one compile a process."""
    import tempfile
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from tree_rounds import print_side_by_side, tree_rounds
    with tempfile.TemporaryDirectory() as folder:
        for layers in SIZES:
            chain_model(layers, folder)
        runs = tree_rounds(os.path.abspath(__file__), [(folder, n) for n in SIZES], TREES, 3)
        print_side_by_side(runs, lambda case: "%5d Linears" % case[1], lambda case: case[1], "layer")


if __name__ == "__main__":
    one() if ONE else chains_side_by_side() if TREES else linear_chain() if CHAIN else main()
