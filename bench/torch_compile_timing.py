"""The timing the PyTorch compile benches share: the repeats, the timer, and a traced
model's compile through the PyTorch driver beside its trace and forward pass.

    from torch_compile_timing import REPEATS, best_of, print_compile, time_compile

`REPEATS` is the bench's first argument (default 3); torch runs on one thread. The compile
is timed as the benches report it: the best of the repeats of `process_ops` on a fresh
driver, the model traced from the example inputs and saved once, the driver's own seconds
per stage of that best run, the driver's printing kept from the bench's output.
"""
import contextlib
import os
import sys
import tempfile
import time
import warnings

import torch

torch.set_num_threads(1)
REPEATS = int(sys.argv[1]) if len(sys.argv) > 1 else 3


def best_of(fn, repeats=REPEATS):
    """The fewest seconds of `repeats` calls of `fn`."""
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


class _ErrorsOnly:
    """A standard output that keeps the driver's "[ERROR] " and "[BUG] " lines, on standard
    error, and drops the rest (its reports)."""

    def __init__(self):
        self._line = ""

    def write(self, text):
        lines = (self._line + text).split("\n")
        self._line = lines.pop()
        for line in lines:
            if line.startswith(("[ERROR] ", "[BUG] ")):
                print(line, file=sys.stderr)
        return len(text)

    def flush(self):
        pass


@contextlib.contextmanager
def quiet_stdout():
    """Standard output dropped for the block (the driver prints its reports), but for the
    lines of a refusal, which go to standard error."""
    stdout, sys.stdout = sys.stdout, _ErrorsOnly()
    try:
        yield
    finally:
        sys.stdout.write("\n")
        sys.stdout = stdout


class CompileTimes:
    """Seconds of a model's trace, its forward pass and its best compile (`whole`), the
    stages of that compile, its driver, and what `after(driver)` gave."""

    def __init__(self, trace, forward, whole, stages, driver, after):
        self.trace, self.forward, self.whole, self.stages, self.driver, self.after = \
            trace, forward, whole, stages, driver, after


def time_compile(model, inputs, after=None):
    """The times of `model` traced from `inputs` ({input name: example tensor}, in the
    forward's order) and compiled from the saved trace; `after(driver)` runs on the best
    compile's driver while the model file is there and its output is dropped."""
    from npu_compiler.d180.config import Config
    from npu_compiler.platform.torch_driver import CompileDriver
    example = tuple(inputs.values())
    with tempfile.TemporaryDirectory() as d, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        trace = best_of(lambda: torch.jit.trace(model, example))
        torch.jit.trace(model, example).save(os.path.join(d, "m.pt"))
        with torch.no_grad():
            forward = best_of(lambda: model(*example))
        Config.CONFIG_DIR, Config.MODEL_FILE = d, "m.pt"
        Config.INPUT_OPS = {name: list(x.shape) for name, x in inputs.items()}
        with quiet_stdout():
            whole, best = float("inf"), None
            for _ in range(REPEATS):
                driver = CompileDriver()
                start = time.perf_counter()
                driver.process_ops()
                took = time.perf_counter() - start
                if took < whole:
                    whole, best = took, driver
            done = after(best) if after else None
    return CompileTimes(trace, forward, whole, dict(best.stage_seconds), best, done)


def print_compile(times):
    """The trace, the forward pass, the compile against the trace and its stages."""
    print("torch.jit.trace: %.1f ms, torch forward: %.2f ms" % (times.trace * 1e3, times.forward * 1e3))
    print("whole compile, process_ops: %.1f ms (%.2f x the trace)" % (times.whole * 1e3, times.whole / times.trace))
    for stage, seconds in times.stages.items():
        print("  %-10s %9.1f ms" % (stage, seconds * 1e3))
