"""Outputs of an integer type whose values are known while compiling (an int32 Const, the
Shape of a fixed shape, their folded arithmetic): written exactly where fp16 holds every
value (the image equals TensorFlow's integers on the emulator, compared exactly), refused
in one "[ERROR] " line naming the output, its type and its values where it does not, never
written rounded (3,001 as 3,000, 70,001 as infinity, a dimension 2,049 as 2,048)."""
import re

import numpy as np
import pytest

import emulator

TARGETS = ["v120", "d180"]


def const_output(values):
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 4, 4, 8], name="x")
        tf.identity(x * 2, name="o1")
        tf.constant(np.array(values, np.int32), name="c")
    return build


def shape_output(rows):
    def build(tf):
        x = tf.placeholder(tf.float32, [1, rows, 1, 3], name="x")
        tf.identity(x * 2, name="o1")
        tf.shape(x, name="c")
    return build


def folded_output(tf):
    """The Shape's second dimension times 3, folded while compiling: 2,049 x 3 = 6,147."""
    x = tf.placeholder(tf.float32, [1, 2049, 1, 3], name="x")
    tf.identity(x * 2, name="o1")
    tf.multiply(tf.shape(x)[1], 3, name="c")


# (case, build, input shape, the values the refusal names first and the one fp16 does not
# hold, or None where every value is an fp16 number)
CASES = [
    ("const fp16 integers", const_output([5, 2047, -2048, 2048, 4096, 65504, -6, 0]), (1, 4, 4, 8), None),
    ("const 3001 and 70001", const_output([3001, 7007, 70001, -2049, 100000, 65519, 5, 2047]), (1, 4, 4, 8),
     ("[3001, 7007, 70001, -2049, 100000, 65519, 5, 2047]", "3001")),
    ("const past fp16's range", const_output([65536]), (1, 4, 4, 8), ("[65536]", "65536")),
    ("const many values", const_output(list(range(2040, 2060))), (1, 4, 4, 8),
     ("[2040, 2041, 2042, 2043, 2044, 2045, 2046, 2047, ...] (20 values)", "2049")),
    ("shape 2048", shape_output(2048), (1, 2048, 1, 3), None),
    ("shape 2049", shape_output(2049), (1, 2049, 1, 3), ("[1, 2049, 1, 3]", "2049")),
    ("folded shape arithmetic", folded_output, (1, 2049, 1, 3), ("[6147]", "6147")),
]


def compile_model(path, target, shape, tmp_path, capsys):
    from npu_compiler.cli import main
    out = tmp_path / f"{target}.c"
    status = main(["--model", str(path), "--target", target, "--input", "x=" + ",".join(map(str, shape)),
                   "--output", "o1", "--output", "c", "--format", "c_code", "-o", str(out), "--quiet"])
    err = capsys.readouterr().err
    return status, [line for line in err.splitlines() if line.startswith("[")], out


@pytest.mark.parametrize("case, build, shape, refused", CASES, ids=[c[0] for c in CASES])
def test_integer_output_exact_or_refused(tf_graph, tmp_path, capsys, monkeypatch, case, build, shape, refused):
    monkeypatch.chdir(tmp_path)
    path, reference = tf_graph(build)
    x = np.random.default_rng(147).uniform(-1, 1, shape).astype(np.float16).astype(np.float32)
    want_o1, want_c = reference({"x": x}, ["o1", "c"])
    assert np.issubdtype(want_c.dtype, np.integer)
    for target in TARGETS:
        status, lines, image = compile_model(path, target, shape, tmp_path, capsys)
        if refused is None:
            assert status == 0, (target, lines)
            got = emulator.run(image, {"x": x})
            assert np.array_equal(np.asarray(got["c"], np.float64).ravel(), want_c.astype(np.float64).ravel()), target
            assert np.allclose(got["o1"], want_o1, atol=1e-2), target
            continue
        values, first = refused
        assert status == 1 and len(lines) == 1, (target, lines)
        assert re.match(r"^\[ERROR\] c (Const|Shape|Mul): an output of tf\.int32 values known while compiling, %s, "
                        r"which the NPU writes as fp16 numbers, where %s is none " % (re.escape(values), first),
                        lines[0]), (target, lines)
