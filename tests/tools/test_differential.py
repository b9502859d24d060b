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
    # a [C] parameter viewed to broadcast along one axis but the last, added to a tensor: the
    # tensor-tensor command reads a whole operand where the weight section holds C values
    "a constant broadcast along a non-last axis on the PyTorch path": ["*/torch/*/operand_axis"],
    # d100: "[BUG] Gather GatherV2 error" for a gather by the indices a ListDiff computes
    "a GatherV2 of ListDiff's indices on d100": ["kinds/d100/*/kind:ListDiff"],
    # d100: the emulator stops on the image ("no MCU step for Unpack"; "cannot reshape array of
    # size 1 into shape (1,2,1)" for an All or Any of comparisons that a Select reads)
    "an Unpack, All or Any on d100 that the emulator does not run": [
        "kinds/d100/*/kind:Unpack", "kinds/d100/*/kind:All", "kinds/d100/*/kind:Any"],
    # d100: "no MCU step for GatherV2" for a loop that reads its input's rows by its counter
    "a GatherV2 in a loop on d100 that the emulator does not run": ["control/d100/*/row_loop"],
}

LAST_LINE = re.compile(r"^(\d+) cases: (\d+) equal, (\d+) refused, (\d+) wrong, (\d+) bug, (\d+) crashed, "
                       r"(\d+) never ended$")


def run_check(tmp_path, path, *args):
    """The run's last-line figures and its output, the compiles of the open faults left out
    (and the families they spoil on every target not drawn at all)."""
    patterns = [p for found in KNOWN_OPEN_FAULTS.values() for p in found]
    spoilt = {p.split("/")[0] for p in patterns if p.split("/")[1:] in (["*", "*"], ["torch", "*"])} - {"*"}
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


def undrawn(text):
    """{target: the kinds its table lists as compiling that no case of the run drew}."""
    return {m.group(1): m.group(2) for m in re.finditer(r"^(\S+) kinds never drawn: (.*)$", text, re.M)}


def reproducers(tmp_path):
    """The README of every reproducer the run wrote: what differs and how to run it."""
    return "\n".join(open(os.path.join(root, "README")).read()
                     for root, _, files in os.walk(tmp_path / "out" / "reproducers") if "README" in files)


def test_a_bounded_tensorflow_run_on_d100_finds_no_fault(tmp_path):
    (n, equal, refused, wrong, bug, crashed, never), text = run_check(
        tmp_path, "tf", "--seed", "11", "--cases", "32", "--target", "d100")
    assert (wrong, bug, crashed, never) == (0, 0, 0, 0), text + reproducers(tmp_path)
    # the run compiled and compared models, not only refusals, and drew every type the
    # table lists as compiling on d100
    assert equal >= n // 3 and n >= 20, text
    assert undrawn(text) == {"d100": "none"}, text


def test_a_bounded_tensorflow_run_on_v120_and_d180_finds_no_fault(tmp_path):
    (n, equal, refused, wrong, bug, crashed, never), text = run_check(
        tmp_path, "tf", "--seed", "11", "--cases", "32", "--target", "v120", "--target", "d180")
    assert (wrong, bug, crashed, never) == (0, 0, 0, 0), text + reproducers(tmp_path)
    assert equal >= n // 4 and n >= 20, text
    assert undrawn(text) == {"v120": "none", "d180": "none"}, text


def test_a_bounded_torch_run_finds_no_fault(tmp_path):
    (n, equal, refused, wrong, bug, crashed, never), text = run_check(tmp_path, "torch", "--seed", "11", "--cases", "24")
    assert (wrong, bug, crashed, never) == (0, 0, 0, 0), text + reproducers(tmp_path)
    assert equal >= n // 3 and n >= 12, text
    assert undrawn(text) == {"torch": "none"}, text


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


@pytest.mark.parametrize("path, targets, cases", [
    ("tf", ["d100"], 32), ("tf", ["v120", "d180"], 32), ("tf", None, 500), ("torch", None, 24), ("torch", None, 300),
])
def test_the_plan_gives_every_kind_of_the_table_a_case_that_draws_it(path, targets, cases):
    tables = differential.kind_tables(path)
    generator = differential.generator_module(path)
    args = type("Args", (), {"path": path, "target": targets, "cases": cases, "seed": 5})()
    entries = differential.plan(args, list(differential.FAMILIES[path]), tables)
    assert [e[0] for e in entries] == list(range(cases))
    for target in ([None] if path == "torch" else targets or list(differential.TARGETS)):
        focused = {k for e in entries if e[2] == target for k in e[5]}
        listed = {k for k in tables[target] if k not in generator.IMPLICIT_KINDS}
        assert listed - set(generator.KIND_DRAWERS) <= set(getattr(generator, "UNWRITABLE_KINDS", ())), target
        assert listed & set(generator.KIND_DRAWERS) <= focused, target
        # the other families drawn there are those whose types the target compiles
        for e in entries:
            if e[2] == target:
                assert all(k in tables[target] for k in generator.FAMILY_TYPES[e[1]]), e


def test_a_pattern_with_a_feature_leaves_out_only_the_models_drawn_with_it():
    pattern = ["*/torch/*/operand_axis"]
    assert differential.excluded(pattern, "kinds", None, "default", ["operand_axis", "matmul"])
    assert not differential.excluded(pattern, "kinds", None, "default", ["operand_last"])
    assert not differential.excluded(pattern, "kinds", "d100", "default", ["operand_axis"])
    assert differential.excluded(["conv/d100"], "conv", "d100", "nre-npuact")
