"""tools/differential.py: random models compiled on a target, their images run on the
command emulator and set beside the framework's own outputs. One bounded run per path, with
a fixed seed, must end with no case wrong, no bug, no crash and none that never ended; the
tool's verdicts on a compile's lines and on outputs are checked on cases of each class."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, os.path.abspath(TOOLS))
import differential  # noqa: E402

# Compiler faults still open, each with what the check shows of it: the compiles they spoil
# stay in the generator but out of the suite's run, as patterns "family/target/variant".
# Empty an entry once its mend has landed (and the run below stays green without it).
KNOWN_OPEN_FAULTS = {
}

LAST_LINE = re.compile(r"^(\d+) cases: (\d+) equal, (\d+) refused, (\d+) wrong, (\d+) bug, (\d+) crashed, "
                       r"(\d+) never ended$")


def run_check(tmp_path, path, *args):
    """The run's last-line figures and its output, the compiles of the open faults left out
    (and the families they spoil on every target not drawn at all)."""
    patterns = [p for found in KNOWN_OPEN_FAULTS.values() for p in found]
    spoilt = {p.split("/")[0] for p in patterns if p.split("/")[1:] in (["*", "*"], ["torch", "*"])}
    families = ",".join(f for f in differential.FAMILIES[path] if f not in spoilt)
    excludes = [a for p in patterns for a in ("--exclude", p)]
    done = subprocess.run([sys.executable, os.path.join(TOOLS, "differential.py"), "--path", path, *args, "-j", "2",
                           "--families", families, "--out", str(tmp_path / "out"), *excludes],
                          capture_output=True, text=True, timeout=600, cwd=str(tmp_path),
                          env=dict(os.environ, SOURCE_DATE_EPOCH="1700000000"))
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.strip().splitlines()
    found = LAST_LINE.match(lines[-1])
    assert found, lines[-5:]
    return [int(g) for g in found.groups()], done.stdout


def reproducers(tmp_path):
    """The README of every reproducer the run wrote: what differs and how to run it."""
    return "\n".join(open(os.path.join(root, "README")).read()
                     for root, _, files in os.walk(tmp_path / "out" / "reproducers") if "README" in files)


def test_a_bounded_tensorflow_run_on_d100_finds_no_fault(tmp_path):
    (n, equal, refused, wrong, bug, crashed, never), text = run_check(
        tmp_path, "tf", "--seed", "11", "--cases", "32", "--target", "d100")
    assert (wrong, bug, crashed, never) == (0, 0, 0, 0), text + reproducers(tmp_path)
    # the run compiled and compared models, not only refusals
    assert equal >= n // 3 and n >= 20, text


def test_a_bounded_tensorflow_run_on_v120_and_d180_finds_no_fault(tmp_path):
    (n, equal, refused, wrong, bug, crashed, never), text = run_check(
        tmp_path, "tf", "--seed", "11", "--cases", "32", "--target", "v120", "--target", "d180")
    assert (wrong, bug, crashed, never) == (0, 0, 0, 0), text + reproducers(tmp_path)
    assert equal >= n // 4 and n >= 20, text


def test_a_bounded_torch_run_finds_no_fault(tmp_path):
    (n, equal, refused, wrong, bug, crashed, never), text = run_check(tmp_path, "torch", "--seed", "11", "--cases", "24")
    assert (wrong, bug, crashed, never) == (0, 0, 0, 0), text + reproducers(tmp_path)
    assert equal >= n // 3 and n >= 12, text


@pytest.mark.parametrize("status, lines, verdict", [
    (0, ["[INFO] wrote m.bin"], None),
    (0, ["[BUG] a step lost its output", "[INFO] wrote m.bin"], "bug"),
    (1, ["[ERROR] Elu is not supported!", "[ERROR] Elu (1 node): Elu"], "refused"),
    (1, ["[ERROR] MatMul transpose_a is set on x0"], "refused"),
    (1, ["Traceback (most recent call last):", "[ERROR] ValueError"], "bug"),
    (1, [], "bug"),
])
def test_a_compiles_lines_give_its_class(status, lines, verdict):
    found = differential.classify_compile(status, "\n".join(lines))
    assert (found and found[0]) == verdict


def test_outputs_are_equal_within_the_tolerance_and_wrong_beyond_it():
    rng = np.random.RandomState(0)
    want = rng.uniform(-4, 4, [2, 3, 5]).astype(np.float32)
    tolerance = (1e-2, 1e-2)  # an absolute step of 1e-2 x the largest magnitude (about 4)
    scale = float(np.abs(want).max())
    near = want + 0.5e-2 * scale
    assert differential.compare({"y": near}, [want], tolerance) == ("equal", "")
    off = want.copy()
    off[1, 2, 3] += 0.1 * scale
    verdict, detail = differential.compare({"y": off}, [want], tolerance)
    assert verdict == "wrong" and "1 of 30" in detail and "[1, 2, 3]" in detail
    assert differential.compare({"y": want.reshape(6, 5)}, [want], tolerance) == ("equal", "")
    assert differential.compare({"y": want[:1]}, [want], tolerance)[0] == "wrong"
    assert differential.compare({"y": want, "z": want}, [want], tolerance)[0] == "wrong"
    nan = want.copy()
    nan[0, 0, 0] = np.nan
    assert differential.compare({"y": nan}, [want], tolerance)[0] == "wrong"
    # beyond fp16's range the NPU holds an infinity of the framework's sign
    large = np.array([1.0, 7e4, -8e4], np.float32)
    assert differential.compare({"y": np.float32([1, np.inf, -np.inf])}, [large], tolerance) == ("equal", "")
    assert differential.compare({"y": np.float32([1, np.inf, np.inf])}, [large], tolerance)[0] == "wrong"
    assert differential.compare({"y": np.float32([1, 65504, -np.inf])}, [large], tolerance)[0] == "wrong"
