"""Fixtures shared by the operator family tests: the module, TensorFlow nodes by name,
operators wired by hand from TensorFlow nodes and a recorder of the command requests."""
import importlib.util
import pathlib

import numpy as np
import pytest


def load_memory_model():
    """The helper module beside this file (tests import by file, not by package)."""
    module_spec = importlib.util.spec_from_file_location("graphdef_layers_memory_model",
                                                         pathlib.Path(__file__).with_name("memory_model.py"))
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


MEMORY_MODEL = load_memory_model()


@pytest.fixture(scope="session")
def memory_model():
    """The memory model module: Memory, relative addresses, the data moves of an operator."""
    return MEMORY_MODEL


@pytest.fixture(scope="session")
def gl():
    import npu_compiler.v150.graphdef_layers as module
    return module


@pytest.fixture
def graph_nodes(tf):
    """Builds a TensorFlow graph with `build(tf)` and returns its nodes by name."""
    def build(body):
        with tf.Graph().as_default() as graph:
            body(tf)
        return {node.name: node for node in graph.as_graph_def().node}
    return build


@pytest.fixture
def node_attrs(tf):
    """The attribute maps of the nodes `build(tf)` makes, by node name."""
    def build(body):
        with tf.Graph().as_default() as graph:
            body(tf)
        return {node.name: node.attr for node in graph.as_graph_def().node}
    return build


@pytest.fixture
def wire(gl, tracker, node_attrs):
    """Operators for one TensorFlow op fed by placeholders and constants.

    `inputs` are (name, shape) for a run-time input or (name, array) for a constant;
    `op(tf, *tensors)` builds the node named "op". Returns (operator, its inputs).
    """
    def make(cls_name, inputs, op, name="op"):
        def body(tf):
            tensors = [tf.constant(v, name=n) if isinstance(v, np.ndarray) else tf.placeholder(tf.float32, v, name=n)
                       for n, v in inputs]
            op(tf, *tensors)
        attrs = node_attrs(body)
        ins = []
        for n, v in inputs:
            if isinstance(v, np.ndarray):
                c = gl.OpsConst(n, attrs[n], tracker)
                c.gen_shape()
                c.prepare_content()
            else:
                c = gl.OpsPlaceholder(n, attrs[n], tracker)
                c.gen_shape(list(v))
            ins.append(c)
        operator = getattr(gl, cls_name)(name, attrs[name] if name in attrs else {}, tracker)
        operator.input_ops = ins
        return operator, ins
    return make


@pytest.fixture
def recorder(gl, monkeypatch):
    """The command generator of the operator module, recording every request."""
    rec = MEMORY_MODEL.Recorder(gl.instr_gen)
    monkeypatch.setattr(gl, "instr_gen", rec)
    return rec


@pytest.fixture
def compile_driver(config, tmp_path, monkeypatch, tf):
    """Writes the graph `build(tf)` makes as a model file, compiles it with the TensorFlow
    compile driver for `inputs` (name to shape), `outputs` and any other settings, and
    returns (driver, parcel). With `keep_graph` false the driver compiles the loaded model
    as npuc does, letting the graph and the values the compile no longer needs go."""
    monkeypatch.chdir(tmp_path)

    def run(build, inputs, outputs, keep_graph=True, **settings):
        graph = tf.Graph()
        with graph.as_default():
            build(tf)
        path = tmp_path / "model.pb"
        path.write_bytes(graph.as_graph_def().SerializeToString())
        config.CONFIG_DIR, config.MODEL_FILE = str(tmp_path), path.name
        config.INPUT_OPS, config.OUTPUT_OPS = inputs, outputs
        config.OUTPUT_FILE = str(tmp_path / "model.out")
        for k, v in settings.items():
            setattr(config, k, v)
        import npu_compiler.v120.graphdef_driver as gd
        driver = gd.CompileDriver()
        if keep_graph:
            driver.process_ops()
        else:
            driver.process_ops(graph=gd.load_frozen_graph(str(path), config), keep_graph=False)
        parcel = driver.pack_into_parcel()
        return driver, parcel
    return run
