"""Every element type of TensorFlow's own list (the DataType enum) as a model's input and
constant: `x + c` of that type computes as TensorFlow computes it (the image equals its
result on the emulator, v120 and d180) or is refused in one "[ERROR] " line naming a node
of the model and the type in TensorFlow's spelling (tf.uint8), never a type number, the
GraphDef's own name (DT_UINT8, half) or a line with no type."""
import re

import numpy as np
import pytest

import emulator
from tests.emulator.conftest import relative_error

TARGETS = ["v120", "d180"]


def data_types():
    from tensorflow.core.framework import types_pb2
    return [(name, number) for name, number in types_pb2.DataType.items() if 0 < number < 100]


def python_name(number):
    import tensorflow as tf
    return tf.as_dtype(number).name


@pytest.mark.parametrize("name, number", data_types(), ids=[n for n, _ in data_types()])
def test_input_and_constant_of_each_type_computed_or_refused_by_name(tf_graph, tmp_path, capsys, monkeypatch, name,
                                                                      number):
    import tensorflow
    dtype = tensorflow.as_dtype(number)
    if not dtype.is_numpy_compatible or dtype.is_quantized or dtype.is_complex or dtype.name in ("string",):
        pytest.skip("TensorFlow adds no tensors of %s" % dtype.name)
    values = np.array([1, 2, 3, 4]).astype(dtype.as_numpy_dtype)

    def build(tf):
        x = tf.placeholder(dtype, [1, 4], name="x")
        tf.identity(x + tf.constant(values, dtype, name="c"), name="out")
    monkeypatch.chdir(tmp_path)
    try:
        path, reference = tf_graph(build)
    except (TypeError, ValueError):
        pytest.skip("TensorFlow builds no AddV2 of %s" % dtype.name)
    from npu_compiler.cli import main
    x = np.array([[0.5, -1.0, 2.0, 3.0]]).astype(dtype.as_numpy_dtype)
    for target in TARGETS:
        out = tmp_path / f"{target}.c"
        status = main(["--model", str(path), "--target", target, "--input", "x=1,4", "--output", "out", "--format",
                       "c_code", "-o", str(out), "--quiet"])
        lines = [line for line in capsys.readouterr().err.splitlines() if line.startswith("[")]
        if status == 0:
            want = reference({"x": x}, ["out"])[0].astype(np.float32)
            got = emulator.run(out, {"x": x.astype(np.float32)})["out"]
            assert relative_error(got, want) < 1e-2, (target, name)
            continue
        assert len(lines) == 1 and lines[0].startswith("[ERROR] "), (target, name, lines)
        # a node of the model, and the type as TensorFlow's Python API spells it (tf.uint8)
        spelled = r"tf\.%s(?!\w)" % re.escape(python_name(number))
        assert re.search(r"\b(x|c|add|out)\b", lines[0]) and re.search(spelled, lines[0]), (target, name, lines)

