import os
import shutil
import struct
import subprocess
import sys
import tempfile

import pytest


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    """The run's temporary directories (tmp_path; with xdist, every worker's) in one directory
    of its own, removed when the run ends, so that the suite leaves nothing in the temporary
    folder (pytest would keep its last runs' directories there). A --basetemp given stands."""
    if config.option.basetemp is None and not hasattr(config, "workerinput"):
        config.option.basetemp = config._npu_run_directory = tempfile.mkdtemp(prefix="npu-tests-")


def pytest_unconfigure(config):
    made = getattr(config, "_npu_run_directory", None)
    if made is not None:
        shutil.rmtree(made, ignore_errors=True)


@pytest.fixture
def config():
    """The process's Config; every setting a test changes is restored afterwards."""
    from npu_compiler.d180.config import Config
    saved = {k: v for k, v in vars(Config).items() if k.isupper()}
    yield Config
    for k in [k for k in vars(Config) if k.isupper() and k not in saved]:
        delattr(Config, k)
    for k, v in saved.items():
        setattr(Config, k, v)


def run_python(code, pythonpath=None):
    """Runs `code` in a fresh interpreter (settings read at import need one).

    It runs outside the source tree, so it imports the package under test, never the sources.
    """
    env = dict(os.environ)
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120,
                          cwd=pythonpath or tempfile.gettempdir())


@pytest.fixture
def python():
    return run_python


@pytest.fixture(scope="session")
def tf():
    """TensorFlow's 1.x API, in graph mode as the operator module sets it up for a compile."""
    import npu_compiler.v150.graphdef_layers as layers
    return layers.tf


def example_graph(tf):
    """The bundled example model (`npuc --example`'s), imported by `tf` (TensorFlow's 1.x
    API) into a graph of its own."""
    from npu_compiler.cli import EXAMPLE_MODEL
    graph_def = tf.GraphDef()
    with open(EXAMPLE_MODEL, "rb") as f:
        graph_def.ParseFromString(f.read())
    graph = tf.Graph()
    with graph.as_default():
        tf.import_graph_def(graph_def, name="")
    return graph


@pytest.fixture
def write_graph(tf):
    """Writes a frozen graph that `build(tf)` makes with TensorFlow's 1.x API."""
    def write(path, build):
        graph = tf.Graph()
        with graph.as_default():
            build(tf)
        path.write_bytes(graph.as_graph_def().SerializeToString())
        return path
    return write


class StaticShapes:
    """The static shapes of a GraphDef's nodes (first outputs), {node: shape}: `typed`, those
    the load-time rewrites' typed graph gives; `tensorflow`, those TensorFlow infers when
    it imports the graph (None for an unknown rank)."""

    def __init__(self, tf):
        self.tf = tf

    @staticmethod
    def typed(graph_def):
        from npu_compiler.platform.graphdef_rewrite import RewriteGraph
        return RewriteGraph(graph_def)._typed.static_shapes([n.name for n in graph_def.node])

    def tensorflow(self, graph_def):
        graph = self.tf.Graph()
        with graph.as_default():
            self.tf.import_graph_def(graph_def, name="")
        return {op.name: None if op.outputs[0].shape.rank is None else op.outputs[0].shape.as_list()
                for op in graph.get_operations() if op.outputs}


@pytest.fixture
def static_shapes(tf):
    return StaticShapes(tf)


@pytest.fixture(scope="session")
def RefMode():
    from npu_compiler.v120.reference_tracker import RefMode
    return RefMode


@pytest.fixture
def tracker():
    from npu_compiler.v120.reference_tracker import ReferenceTracker
    return ReferenceTracker()



@pytest.fixture
def collector_off():
    """The host's cycle collector off while the test runs: what the test lets go of must be
    freed by reference counting alone."""
    import gc
    enabled = gc.isenabled()
    gc.disable()
    yield
    if enabled:
        gc.enable()


@pytest.fixture
def uncollected():
    """Runs `compile()` with the cycle collector paused, as npuc runs a compile; returns the
    generations of the collections that ran within it and the cyclic garbage it left (found
    by one collection afterwards that keeps what it finds)."""
    import gc
    from npu_compiler.lean_import import collector_paused

    def run(compile):
        ran = []
        callback = lambda phase, info: ran.append(info["generation"]) if phase == "start" else None
        gc.collect()
        with collector_paused():
            gc.callbacks.append(callback)
            try:
                compile()
            finally:
                gc.callbacks.remove(callback)
            gc.set_debug(gc.DEBUG_SAVEALL)
            try:
                gc.collect()
                garbage = list(gc.garbage)
            finally:
                gc.set_debug(0)
                gc.garbage.clear()
        return ran, garbage
    return run


@pytest.fixture
def every_decoration():
    """Every graph-builder decoration that the given ones reach through their inputs,
    outputs and output ports, pruned ones too."""
    def reach(start):
        seen, pending = {}, list(start)
        while pending:
            d = pending.pop()
            if id(d) not in seen:
                seen[id(d)] = d
                pending += list(d.input_ops) + list(d.output_ops) + [c for port in d.output_ports for c in port]
        return list(seen.values())
    return reach

HEADER_FIELDS = ("total_bin_size", "model_info_size", "ops_offset", "ops_size", "cmd_offset", "cmd_size",
                 "weight_offset", "weight_size", "tmp_size", "data_size", "input_size", "output_size", "states_size")


@pytest.fixture
def npuc(config, capsys, monkeypatch, tmp_path):
    """Runs the command line in this process, in `tmp_path` unless told otherwise.

    Returns the exit status and the lines written to standard output and standard error,
    in the order they were written (test_process checks which stream each line takes).
    `Config` is restored after the test by the `config` fixture.
    """
    monkeypatch.chdir(tmp_path)
    from npu_compiler.cli import main

    def run(*args, cwd=None):
        if cwd is not None:
            monkeypatch.chdir(cwd)
        capsys.readouterr()
        monkeypatch.setattr(sys, "stderr", sys.stdout)
        try:
            status = main([str(a) for a in args])
        except SystemExit as e:  # --help, --version and malformed command lines
            status = e.code
        return status, capsys.readouterr().out.splitlines()
    return run


@pytest.fixture(scope="session")
def read_header():
    """The header fields of an NPUB image file, by name, and the file's bytes."""
    def read(path):
        data = path.read_bytes()
        assert data[:4] == b"NPUB"
        return dict(zip(HEADER_FIELDS, struct.unpack("<13I", data[4:56]))), data
    return read
