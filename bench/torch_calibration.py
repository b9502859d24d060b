"""Time of the fixed-point calibration of a TorchScript model (the PyTorch driver's
quant_ops, torch_qsearch) on MobileNetV2 over 100 feature lines, by step, torch on one
thread, beside torch's own forward passes over the same lines; a network the compiler
refuses is named with the refusal, and the ResNet-like network of
tests/cli/test_torch_mlp_resnet.py is calibrated the same way.

Timed, in one run (best of the repeats, each on a fresh driver):
  * the front end: the driver's passes before the search (`stage_seconds`), the private
    copy of the module included;
  * get_weight_Q (the constants' Q), get_layerout_Q (reading and checking the lines, the
    rewired graph, the runs: every group of 50 operators a pass over all lines), tune_Q;
  * torch alone: the model's forward over the 100 lines as many times as the search passes
    over them (one pass per group), the floor of what the runs can cost.

MobileNetV2 is the torchvision layout written with torch.nn, its depthwise convolutions behind
explicit pads, random weights and batch-norm statistics.

Run: python bench/torch_calibration.py [repeats] [side] [mobilenet_v2|resnet ...]

Closing note (one run on the shared 15-core machine, 224 x 224, 100 lines): MobileNetV2
(339 records, 4 groups) calibrates in 28.7 s: the front end 2.8 s, get_layerout_Q 25.9 s
against 17.7 s for torch's 400 forwards alone (1.46 x), weights and tuning below 10 ms. The
rest of get_layerout_Q is reading the 15 million values of the feature file (about 3 s,
once: the values checked are the values run) and taking the extremes of every observed
output. The ResNet-like network (72 records, one group) takes 4.1 s, 3.7 s of them
get_layerout_Q against 0.7 s of forwards: its one pass costs less than the file's reading.
"""
import contextlib
import io
import os
import sys
import tempfile
import time
import warnings

import numpy as np
import torch

nn = torch.nn

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tests.cli.test_torch_cnns import InvertedResidual, conv_bn  # noqa: E402  the blocks the test compiles
from tests.cli.test_torch_mlp_resnet import ResNetLike, randomised  # noqa: E402  the network the test compiles


class MobileNetV2(nn.Module):
    """MobileNetV2 in the torchvision layout, width 1.0, each depthwise convolution of
    padding 0 behind an explicit zero pad (the form tests/cli/test_torch_cnns.py compiles)."""

    SETTINGS = [(1, 16, 1, 1), (6, 24, 2, 2), (6, 32, 3, 2), (6, 64, 4, 2), (6, 96, 3, 1), (6, 160, 3, 2),
                (6, 320, 1, 1)]

    def __init__(self, classes=1000):
        super().__init__()
        layers, cin = [conv_bn(3, 32, 3, 2, 1)], 32
        for expand, cout, repeat, stride in self.SETTINGS:
            for i in range(repeat):
                layers.append(InvertedResidual(cin, cout, stride if i == 0 else 1, expand))
                cin = cout
        layers.append(conv_bn(cin, 1280))
        self.features = nn.Sequential(*layers)
        self.classifier = nn.Sequential(nn.Dropout(0.2), nn.Linear(1280, classes))

    def forward(self, x):
        x = nn.functional.adaptive_avg_pool2d(self.features(x), 1)
        return self.classifier(torch.flatten(x, 1))


torch.set_num_threads(1)
REPEATS = int(sys.argv[1]) if len(sys.argv) > 1 else 1
SIDE = int(sys.argv[2]) if len(sys.argv) > 2 else 224
NETWORKS = sys.argv[3:] or ["mobilenet_v2", "resnet"]
LINES = 100
STEPS = ("get_weight_Q", "get_layerout_Q", "tune_Q")


def timed_steps(qs):
    """Wraps the search's entries, which the driver looks up on the module at each call."""
    seconds, originals = {}, {name: getattr(qs, name) for name in STEPS}

    def wrap(name):
        def step(*args, **kwargs):
            start = time.perf_counter()
            try:
                return originals[name](*args, **kwargs)
            finally:
                seconds[name] = time.perf_counter() - start
        return step

    for name in STEPS:
        setattr(qs, name, wrap(name))
    return seconds, lambda: [setattr(qs, name, f) for name, f in originals.items()]


def calibrate(name, model):
    from npu_compiler.d180.config import Config
    from npu_compiler.platform.torch_driver import CompileDriver
    from npu_compiler.v122 import torch_qsearch as qs

    shape = [1, 3, SIDE, SIDE]
    samples = np.random.RandomState(0).uniform(-2, 2, [LINES] + shape).astype(np.float32)
    with tempfile.TemporaryDirectory() as d, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.trace(model, torch.randn(shape)).save(os.path.join(d, "m.pt"))
        feats = os.path.join(d, "feats.txt")
        with open(feats, "w") as f:
            for s in samples:
                f.write(",".join("%.6g" % v for v in s.ravel()) + ",\n")
        Config.CONFIG_DIR, Config.MODEL_FILE, Config.INPUT_OPS = d, "m.pt", {"x": shape}
        Config.IN_FEATS_FILE = feats
        best = None
        for _ in range(REPEATS):
            seconds, restore = timed_steps(qs)
            driver = CompileDriver()
            out = io.StringIO()
            start = time.perf_counter()
            try:
                with contextlib.redirect_stdout(out):
                    records = driver.quant_ops()
            except (SystemExit, ValueError, AssertionError) as e:
                lines = [l for l in out.getvalue().splitlines() if l.startswith("[ERROR]")] or [str(e)]
                print("%s at %d x %d: refused: %s" % (name, SIDE, SIDE, lines[0].splitlines()[0]))
                return
            finally:
                restore()
            whole = time.perf_counter() - start
            groups = out.getvalue().count("Run layers:")
            if best is None or whole < best[0]:
                best = (whole, dict(seconds), dict(driver.stage_seconds), groups, len(records))
    whole, steps, stages, groups, count = best
    inputs = [torch.from_numpy(s) for s in samples]
    with torch.no_grad():
        start = time.perf_counter()
        for _ in range(groups):
            for x in inputs:
                model(x)
        forward = time.perf_counter() - start
    print("%s at %d x %d, %d feature lines, torch threads: %d, %d records, %d groups" % (
        name, SIDE, SIDE, LINES, torch.get_num_threads(), count, groups))
    print("  %-34s %8.3f s" % ("quant_ops, whole", whole))
    print("  %-34s %8.3f s" % ("front end (passes)", sum(stages.values())))
    for name in STEPS:
        print("  %-34s %8.3f s" % (name, steps[name]))
    print("  %-34s %8.3f s" % ("torch alone: %d x %d forwards" % (groups, LINES), forward))
    print("  get_layerout_Q / torch alone: %.2f" % (steps["get_layerout_Q"] / forward))


def main():
    torch.manual_seed(0)
    models = {"mobilenet_v2": lambda: randomised(MobileNetV2()), "resnet": lambda: randomised(ResNetLike())}
    for name in NETWORKS:
        calibrate(name, models[name]())


if __name__ == "__main__":
    main()
