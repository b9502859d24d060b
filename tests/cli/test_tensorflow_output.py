"""What TensorFlow's C++ writes to standard error (absl's set-up notice, oneDNN's line, a
session's log lines) is held off the user's standard error: dropped, or shown under
--verbose; the compiler's own lines and Python's exceptions still reach it."""

import os
import subprocess
import sys

import numpy as np
import pytest


# A fresh interpreter: writes to descriptor 2 as TensorFlow's C++ does, inside the hold,
# then raises (or not) from inside it.
HOLD = r'''
import os, sys
from npu_compiler.process import tensorflow_output_held
from npu_compiler.platform.config import Config
Config.VERBOSE = %r
os.write(2, b"before\n")
with tensorflow_output_held():
    os.write(2, b"I0000 native log line\n[ERROR] own line\n")
    print("python line", file=sys.stderr, flush=True)
    with tensorflow_output_held():  # a hold inside a hold is the same hold
        os.write(2, b"inner native line\n")
    if %r:
        raise ValueError("raised while held")
os.write(2, b"after\n")
'''


@pytest.mark.parametrize("verbose, raises", [(False, False), (True, False), (False, True)])
def test_descriptor_2_is_held_and_given_back(python, verbose, raises):
    done = python(HOLD % (verbose, raises))
    lines = done.stderr.splitlines()
    assert lines[0] == "before"
    if verbose:  # shown as held, in the order written
        assert lines[1:5] == ["I0000 native log line", "[ERROR] own line", "python line", "inner native line"]
    else:  # dropped, but for the compiler's own line
        assert lines[1] == "[ERROR] own line"
        assert not [line for line in lines if "native" in line or line == "python line"], lines
    if raises:
        assert done.returncode == 1 and lines[-1] == "ValueError: raised while held", lines
        assert "Traceback (most recent call last):" in lines and "after" not in lines
    else:
        assert done.returncode == 0 and lines[-1] == "after", lines


# The compiler's own lines on standard error.
OWN = ("[ERROR] ", "[BUG] ", "[WARN] ")


def exp_model(tf):
    """Folding its Exp of a Const imports TensorFlow and runs a session."""
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    tf.add(x, tf.exp(tf.constant([0.0, 1.0, 2.0, 3.0])), name="out")


def write_mismatched(tf, path):
    """A product of [1, 4] by [5, 3], which TensorFlow's shape function refuses (written as
    a product of [1, 5], its input's shape then narrowed); the compiler's own shape rule
    refuses it before TensorFlow is asked."""
    graph = tf.Graph()
    with graph.as_default():
        x = tf.placeholder(tf.float32, [1, 5], name="x")
        tf.matmul(x, tf.constant(np.ones([5, 3], np.float32)), name="out")
    graph_def = graph.as_graph_def()
    next(n for n in graph_def.node if n.name == "x").attr["shape"].shape.dim[1].size = 4
    path.write_bytes(graph_def.SerializeToString())


def npuc(args, cwd, level):
    env = dict(os.environ, SOURCE_DATE_EPOCH="1")
    env.pop("TF_CPP_MIN_LOG_LEVEL", None)
    if level is not None:
        env["TF_CPP_MIN_LOG_LEVEL"] = level
    return subprocess.run([sys.executable, "-m", "npu_compiler", *args], capture_output=True, text=True, env=env,
                          cwd=cwd, timeout=300)


@pytest.fixture
def feats(tmp_path):
    """Three calibration samples of the example's 768 values, each followed by ","."""
    rng = np.random.default_rng(3)
    path = tmp_path / "feats.csv"
    path.write_text("".join("".join("%.4f," % v for v in rng.uniform(0, 1, 768)) + "\n" for _ in range(3)))
    return path


# (flags, status, last line of standard error): the README's calibration commands (v120's
# fixed-point records, the d180 driver's scales), a constant folding by TensorFlow, and a
# refusal of a product whose shapes do not multiply, with TensorFlow's log level as npuc sets it and as a user
# who asks for every line sets it.
CASES = [
    (["--example", "--calibrate", "feats.csv", "-o", "formats.yaml"], 0, None),
    (["--example", "--calibrate", "feats.csv", "--scales", "int8", "-o", "scales.yaml"], 0, None),
    (["--example", "--calibrate", "feats.csv", "--scales", "int16", "--block", "-o", "scales.yaml"], 0, None),
    (["--model", "exp.pb", "--output", "out", "-o", "exp.bin"], 0, None),
    (["--model", "mismatched.pb", "--output", "out", "-o", "m.bin"], 1, "[ERROR] node 'out' (MatMul): its input 'x' of shape [1, 4]"),
]


@pytest.mark.parametrize("level", [None, "0"])
@pytest.mark.parametrize("flags, status, last", CASES)
def test_standard_error_holds_the_compilers_lines_only(tf, tmp_path, write_graph, feats, flags, status, last, level):
    write_graph(tmp_path / "exp.pb", exp_model)
    write_mismatched(tf, tmp_path / "mismatched.pb")
    done = npuc(flags, tmp_path, level)
    assert done.returncode == status, done.stderr[-3000:]
    lines = done.stderr.splitlines()
    assert [line for line in lines if not line.startswith(OWN)] == [], done.stderr[-3000:]
    if last is not None:
        assert len(lines) == 1 and lines[0].startswith(last), lines
    if status == 0 and flags[0] == "--model":
        assert "[INFO] wrote " in done.stdout

