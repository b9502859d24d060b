"""Fixtures of the tensor join, slice, split, shape and layout families: a model of the
memory that runs the copies, fills and transposes of the operators' words, whole compiles of
TensorFlow graphs checked on it, and TensorFlow's own values."""
import importlib.util
import pathlib

import numpy as np
import pytest


def load_memory_model():
    """The memory model beside the parent folder's conftest (tests import by file)."""
    path = pathlib.Path(__file__).parent.parent / "memory_model.py"
    module_spec = importlib.util.spec_from_file_location("tensor_memory_model", path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


_model = load_memory_model()
Memory, relative, in_command_order = _model.Memory, _model.relative, _model.in_command_order


@pytest.fixture
def memory():
    return Memory


@pytest.fixture
def host_words():
    """(kinds, words) of (kind, request) pairs by the command generator's host entry,
    chained from an operator's first command word: what its own commands must equal."""
    return _model.host_words


@pytest.fixture
def copy_commands():
    """The fields of an operator's copy commands, read through the field table."""
    return _model.copy_commands


@pytest.fixture
def transpose_commands():
    """The fields of an operator's transpose commands, read through the field table."""
    return _model.transpose_commands


@pytest.fixture
def placeholder(gl, tracker):
    """Makes a placeholder operator of `shape`, holding `value` (read flat) when given, as
    a constant input of the operator under test."""
    def make(name, shape, value=None):
        p = gl.OpsPlaceholder(name, {}, tracker)
        p.gen_shape(list(shape))
        if value is not None:
            p.value = list(np.asarray(value).ravel())
            p._update_prepared_info()
        return p
    return make


@pytest.fixture
def compile_graph(compile_driver, recorder):
    """Compiles the graph `build(tf)` makes through the TensorFlow compile driver, runs
    the recorded requests on a model of the memory with `feed` in the inputs, and returns
    (driver, operators by name, the outputs by name as arrays of their shapes)."""
    def run(build, feed, outputs, **settings):
        driver, _ = compile_driver(build, {k: list(v.shape) for k, v in feed.items()}, outputs, **settings)
        ops = {}
        for op in driver._ops:
            ops.setdefault(op.name, op)
        mem = Memory()
        for op in driver._ops:
            if op._io_type == "in":
                mem.write(relative(op), feed[op.name])
            elif op._io_type == "const" and op.value is not None and op.ref_mode.value == 0:
                mem.write(relative(op), np.asarray(op.value, np.float64))
        # the requests of the host entry, those an operator lowered itself (its record) and
        # the data moves its words hold, in the order of their commands
        lowered = [(op.cmd_op, dict(op._cmd_attrs)) for op in driver._ops
                   if op.cmd_op in LOWERED_KINDS and len(op.cmd) and mem.runs(op.cmd_op)]
        for kind, request in in_command_order(recorder.requests + lowered, driver._ops):
            mem.run(kind, request)
        results = {}
        for op in driver._ops:
            if op.name in outputs and op.io_type in ("out", "separate_out"):
                results[op.name] = mem.read(relative(op), int(np.prod(op.shape))).reshape(op.shape)
        return driver, ops, results
    return run


# Kinds the operators lower themselves, recording the request in `_cmd_attrs`.
LOWERED_KINDS = ("Active", "TensorScalar", "TensorRScalar", "ElementWise", "TensorVector", "BN")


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
        for kind, request in in_command_order(recorder.requests, [op]):
            mem.run(kind, request)
        return mem.read(relative(op), int(np.prod(op.shape))).reshape(op.shape)
    return run
