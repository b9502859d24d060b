"""bench/cold_compile.py's replay of a PyTorch compile's model traffic with torch alone
(its loads, saves and runs, as the compile reports them): every traffic a compile gives
replays, with a save or without one, and leaves nothing in the temporary directory."""
import importlib.util
import os
import subprocess
import sys

import pytest

BENCH = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "cold_compile.py")


@pytest.fixture(scope="module")
def bench():
    found = importlib.util.spec_from_file_location("cold_compile", os.path.abspath(BENCH))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def traced(tmp_path_factory):
    import torch
    path = tmp_path_factory.mktemp("model") / "linear.pt"
    torch.jit.trace(torch.nn.Linear(4, 3), torch.zeros(2, 4)).save(str(path))
    return path


# L a load, S a save, R a run: the model file's load alone (a compile no pass edits, or one
# whose passes edit the held module, saving nothing), runs on it, fresh loads before each
# run with nothing saved, and a save with its reload
@pytest.mark.parametrize("traffic", ["L", "LRR", "LLRLR", "LSLRLR"])
@pytest.mark.parametrize("variant", ["design", "held", "one copy"])
def test_the_design_floor_replays_any_traffic_and_leaves_nothing(bench, traced, tmp_path, traffic, variant):
    done = subprocess.run([sys.executable, "-c", bench.DESIGN_FLOOR, str(traced), traffic, variant, "2,4"],
                          env=dict(os.environ, TMPDIR=str(tmp_path)), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert os.listdir(tmp_path) == []
