"""Fixtures of the tensor join, slice, split, shape and layout families: operators wired
by hand from TensorFlow nodes, a recorder of command requests, a model of the memory that
runs the recorded Copy, FILL and Transpose requests, and whole compiles of TensorFlow graphs."""
import importlib.util
import pathlib

import numpy as np
import pytest


def load_memory_model():
    """The helper module beside this file (tests import by file, not by package)."""
    module_spec = importlib.util.spec_from_file_location("tensor_memory_model", pathlib.Path(__file__).with_name("memory_model.py"))
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


_model = load_memory_model()
Memory, Recorder, relative = _model.Memory, _model.Recorder, _model.relative


@pytest.fixture
def wire(gl, tracker, tf):
    """Operators for one TensorFlow op fed by placeholders and constants.

    `inputs` are (name, shape) for a run-time input or (name, array) for a constant;
    `op(tf, *tensors)` builds the node named "op". Returns (operator, its inputs)."""
    def make(cls_name, inputs, op, name="op"):
        with tf.Graph().as_default() as graph:
            tensors = [tf.constant(v, name=n) if isinstance(v, np.ndarray) else tf.placeholder(tf.float32, v, name=n)
                       for n, v in inputs]
            op(tf, *tensors)
        attrs = {node.name: node.attr for node in graph.as_graph_def().node}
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
        operator = getattr(gl, cls_name)(name, attrs[name], tracker)
        operator.input_ops = ins
        return operator, ins
    return make


@pytest.fixture
def recorder(gl, monkeypatch):
    rec = Recorder(gl.instr_gen)
    monkeypatch.setattr(gl, "instr_gen", rec)
    return rec


@pytest.fixture
def memory():
    return Memory


@pytest.fixture
def compile_graph(config, tmp_path, monkeypatch, tf, recorder):
    """Compiles the graph `build(tf)` makes through the TensorFlow compile driver, runs
    the recorded requests on a model of the memory with `feed` in the inputs, and returns
    (driver, operators by name, the outputs by name as arrays of their shapes)."""
    monkeypatch.chdir(tmp_path)

    def run(build, feed, outputs, **settings):
        graph = tf.Graph()
        with graph.as_default():
            build(tf)
        path = tmp_path / "model.pb"
        path.write_bytes(graph.as_graph_def().SerializeToString())
        config.CONFIG_DIR, config.MODEL_FILE = str(tmp_path), path.name
        config.INPUT_OPS = {k: list(v.shape) for k, v in feed.items()}
        config.OUTPUT_OPS = outputs
        config.OUTPUT_FILE = str(tmp_path / "model.out")
        for k, v in settings.items():
            setattr(config, k, v)
        import npu_compiler.v120.graphdef_driver as gd
        driver = gd.CompileDriver()
        driver.process_ops()
        driver.pack_into_parcel()
        ops = {}
        for op in driver._ops:
            ops.setdefault(op.name, op)
        mem = Memory()
        for op in driver._ops:
            if op._io_type == "in":
                mem.write(relative(op), feed[op.name])
            elif op._io_type == "const" and op.value is not None and op.ref_mode.value == 0:
                mem.write(relative(op), np.asarray(op.value, np.float64))
        for kind, request in recorder.requests:
            mem.run(kind, request)
        results = {}
        for op in driver._ops:
            if op.name in outputs and op.io_type in ("out", "separate_out"):
                results[op.name] = mem.read(relative(op), int(np.prod(op.shape))).reshape(op.shape)
        return driver, ops, results
    return run


@pytest.fixture
def tf_eval(tf):
    """The value of `build(tf, *placeholders)` computed by TensorFlow for `feed`."""
    def run(build, feed):
        with tf.Graph().as_default() as graph:
            phs = [tf.placeholder(tf.float32, v.shape, name=k) for k, v in feed.items()]
            out = build(tf, *phs)
            with tf.Session(graph=graph) as sess:
                return sess.run(out, feed_dict=dict(zip(phs, feed.values())))
    return run


@pytest.fixture
def run_operator(recorder):
    """Places the run-time inputs of `op` in DATA one after another, sizes and writes its
    commands, runs them on a model of the memory and returns its output as an array."""
    def run(op, values):
        mem, at = Memory(), 0x1000
        for inp in op.input_ops:
            if inp.name in values:
                inp.data_addr = at
                mem.write(relative(inp), values[inp.name])
                at += 2 * values[inp.name].size + 0x100
        op.acquire_tmp_size()
        op.data_addr, op.tmp_addr, op.cmd_addr = at, at + 2 * int(np.prod(op.shape)) + 0x100, 0x40
        op.write_op_cmd()
        for kind, request in recorder.requests:
            mem.run(kind, request)
        return mem.read(relative(op), int(np.prod(op.shape))).reshape(op.shape)
    return run
