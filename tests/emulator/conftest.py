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


def example_model(tf1, x):
    """The bundled example model's file and TensorFlow's own output of it on `x`."""
    from npu_compiler.cli import EXAMPLE_MODEL
    from tests.conftest import example_graph
    with tf1.Session(graph=example_graph(tf1)) as s:
        return EXAMPLE_MODEL, s.run("output:0", {"input:0": x})


@pytest.fixture
def npuc(tmp_path, monkeypatch, capsys):
    """Compiles a model file through `npuc` in this process into the C form (or with
    form="bin" the binary) and returns the image's path; extra settings as a mapping."""
    from npu_compiler.cli import main
    monkeypatch.chdir(tmp_path)
    counter = iter(range(1000))

    def compile_model(model, target, inputs=None, outputs=None, settings=None, form="c"):
        n = next(counter)
        out = tmp_path / f"image{n}" / ("model.c" if form == "c" else "model.bin")
        out.parent.mkdir()
        argv = ["--model", str(model), "--target", target, "-o", str(out)]
        if form == "c":
            argv += ["--format", "c_code"]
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


@pytest.fixture(scope="session")
def keras_frozen(tmp_path_factory):
    """The Keras models of keras_models.py, frozen in an interpreter of their own: gives
    {name: (path, input name, output name, shape, x, Keras's output for x)}."""
    import json
    import subprocess
    out = tmp_path_factory.mktemp("keras")
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "keras_models.py")
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="2")
    done = subprocess.run([sys.executable, script, str(out)], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    models = {}
    for name in (p[:-5] for p in os.listdir(out) if p.endswith(".json")):
        with open(out / f"{name}.json") as f:
            io = json.load(f)
        models[name] = (out / f"{name}.pb", io["input"], io["output"], io["shape"],
                        np.load(out / f"{name}.x.npy"), np.load(out / f"{name}.want.npy"))
    return models


@pytest.fixture
def traced(tmp_path):
    """Traces a torch module on example inputs and saves it: gives (path, {name: shape},
    torch's own outputs as a list)."""
    import inspect
    import warnings
    import torch
    counter = iter(range(1000))

    def trace(module, *examples):
        module = module.eval()
        path = tmp_path / f"traced{next(counter)}.pt"
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            torch.jit.trace(module, examples).save(str(path))
        names = list(inspect.signature(module.forward).parameters)
        with torch.no_grad():
            out = module(*examples)
        outs = [o.numpy() for o in (out if isinstance(out, (tuple, list)) else [out])]
        return path, {n: list(e.shape) for n, e in zip(names, examples)}, outs
    return trace
