"""A short fixed-seed run of the model fuzzer (tools/fuzz_models.py): every mutated
graph compiles or ends in a clean error, never a crash, hang, memory blow-up or
foreign text. Each case runs in a process of its own, so a fault is reported here,
not fatal to the test run."""
import os
import sys

import pytest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tools")


@pytest.fixture(scope="module")
def fuzz_models():
    sys.path.insert(0, os.path.abspath(TOOLS))
    try:
        import fuzz_models
    finally:
        sys.path.pop(0)
    return fuzz_models


@pytest.fixture(scope="module")
def runner(fuzz_models):
    """Four case servers, each having loaded the compiler once."""
    runner = fuzz_models.Runner(jobs=4)
    yield runner
    runner.close()


def test_the_runner_tells_each_bad_ending(runner, monkeypatch):
    monkeypatch.setattr(runner, "time_limit", 3)
    monkeypatch.setattr(runner, "memory_margin", 1 << 30)
    results = {key: (outcome, line) for key, outcome, line, _ in runner.run(
        [(probe, "probe_" + probe, ()) for probe in ("crash", "hang", "memory", "clean")])}
    assert results == {"crash": ("crash", "killed by SIGSEGV"),
                       "hang": ("hang", "time limit of 3 s reached"),
                       "memory": ("memory blow-up", "MemoryError"),
                       "clean": ("clean error", "[ERROR] probe")}


@pytest.mark.parametrize("exc, printed, outcome", [
    (AssertionError("[ERROR] the graph has two nodes named 'y'"), [], "clean error"),
    (AssertionError("[ERROR] node 'y': NodeDef missing attr 'T' from Op<name=Identity>"), [], "foreign error"),
    (AssertionError("[ERROR] first line\nsecond line"), [], "foreign error"),
    (AssertionError("bare text"), [], "foreign error"),
    (SystemExit(1), ['[ERROR] config OUTPUT_OPS error, no output op called "y"'], "clean error"),
    (SystemExit(1), [], "foreign error"),
    (TypeError("Some op types are not supported!"), ["[ERROR] WriteFile is not supported!"], "clean error"),
    (TypeError("Some op types are not supported!"), [], "foreign error"),
    (TypeError("unsupported operand"), ["[ERROR] x"], "foreign error"),
    (KeyError("T"), [], "foreign error"),
    (RecursionError("maximum recursion depth exceeded"), [], "foreign error"),
    (MemoryError(), [], "memory blow-up"),
])
def test_outcome_classes(fuzz_models, exc, printed, outcome):
    assert fuzz_models.classify_exception(exc, printed)[0] == outcome


def test_mutated_models_compile_or_fail_cleanly(fuzz_models, runner):
    counts, bad, _ = fuzz_models.fuzz(cases=1500, seed=20261217, runner=runner)
    assert bad == []
    assert counts["compiled"] > 0 and counts["clean error"] > 0
    assert sum(counts.values()) == 1500
