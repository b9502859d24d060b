"""Helpers of the emulator's tests: the emulator package (tools/emulator), images
compiled by the command line in this process, and the frameworks' own results."""
import os
import sys

import numpy as np
import pytest

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools")
if TOOLS not in sys.path:
    sys.path.insert(0, TOOLS)

import emulator  # noqa: E402


def relative_error(got, want):
    """The largest error over the largest magnitude of the framework's result."""
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    assert got.shape == want.shape, (got.shape, want.shape)
    return float(np.max(np.abs(got - want)) / max(1e-3, float(np.max(np.abs(want)))))


@pytest.fixture
def npuc(tmp_path, monkeypatch, capsys):
    """Compiles a model file through `npuc` in this process into the C form and returns
    the path of its .c file; extra settings as a mapping."""
    from npu_compiler.cli import main
    monkeypatch.chdir(tmp_path)
    counter = iter(range(1000))

    def compile_model(model, target, inputs=None, outputs=None, settings=None):
        n = next(counter)
        out = tmp_path / f"image{n}" / "model.c"
        out.parent.mkdir()
        argv = ["--model", str(model), "--target", target, "--format", "c_code", "-o", str(out)]
        for name, shape in (inputs or {}).items():
            argv += ["--input", f"{name}={','.join(str(d) for d in shape)}"]
        for name in outputs or []:
            argv += ["--output", name]
        if settings:
            path = tmp_path / f"settings{n}.yaml"
            path.write_text("".join(f"{k}: {v!r}\n" if not isinstance(v, str) else f"{k}: {v}\n"
                                    for k, v in settings.items()))
            argv += ["--settings", str(path)]
        status = main(argv)
        captured = capsys.readouterr()
        assert status == 0, captured.err
        return out
    return compile_model


@pytest.fixture(scope="session")
def tf1():
    import tensorflow as tf
    return tf.compat.v1


@pytest.fixture
def tf_graph(tmp_path, tf1):
    """Builds a graph with `build(tf)` (TensorFlow's 1.x API), writes it as a frozen graph
    and gives (path, run) where run(feeds, outputs) is TensorFlow's own session result."""
    counter = iter(range(1000))

    def make(build):
        graph = tf1.Graph()
        with graph.as_default():
            build(tf1)
        path = tmp_path / f"graph{next(counter)}.pb"
        path.write_bytes(graph.as_graph_def().SerializeToString())

        def run(feeds, outputs):
            with tf1.Session(graph=graph) as s:
                return s.run([f"{o}:0" for o in outputs], {f"{k}:0": v for k, v in feeds.items()})
        return path, run
    return make


@pytest.fixture
def keras_frozen(tmp_path):
    """Freezes a Keras model (TensorFlow 2) into a frozen graph: gives (path, input name,
    output name, run) with run(x) the model's own result."""
    import tensorflow as tf
    from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2
    counter = iter(range(1000))

    def freeze(model, shape):
        fn = tf.function(lambda x: model(x, training=False))
        concrete = fn.get_concrete_function(tf.TensorSpec(shape, tf.float32, name="x"))
        frozen = convert_variables_to_constants_v2(concrete)
        path = tmp_path / f"keras{next(counter)}.pb"
        path.write_bytes(frozen.graph.as_graph_def().SerializeToString())
        inp = frozen.inputs[0].name.split(":")[0]
        out = frozen.outputs[0].name.split(":")[0]
        return path, inp, out, lambda x: frozen(tf.constant(x))[0].numpy()
    return freeze
