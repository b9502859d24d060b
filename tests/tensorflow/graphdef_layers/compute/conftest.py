"""Fixtures of the compute families: operators wired by hand from TensorFlow nodes, a
recorder of the command generator's requests, and whole compiles of TensorFlow graphs."""
import numpy as np
import pytest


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
            tensors = []
            for n, v in inputs:
                if isinstance(v, np.ndarray):
                    tensors.append(tf.constant(v, name=n))
                else:
                    tensors.append(tf.placeholder(tf.float32, v, name=n))
            op(tf, *tensors)
        attrs = node_attrs(body)
        ins = []
        for n, v in inputs:
            if isinstance(v, np.ndarray):
                c = gl.OpsConst(n, attrs[n], tracker)
                c.gen_shape()
                c.prepare_content()
                ins.append(c)
            else:
                p = gl.OpsPlaceholder(n, attrs[n], tracker)
                p.gen_shape(list(v))
                ins.append(p)
        operator = getattr(gl, cls_name)(name, attrs[name] if name in attrs else {}, tracker)
        operator.input_ops = ins
        return operator, ins
    return make


class Recorder:
    """Stands in for the command generator in the operator module: forwards every call
    and keeps each gen_op_cmd request (a copy) with its kind."""

    def __init__(self, real):
        self._real = real
        self.requests = []

    def gen_op_cmd(self, kind, attrs):
        self.requests.append((kind, dict(attrs)))
        return self._real.gen_op_cmd(kind, attrs)

    def __getattr__(self, name):
        return getattr(self._real, name)


@pytest.fixture
def recorder(gl, monkeypatch):
    rec = Recorder(gl.instr_gen)
    monkeypatch.setattr(gl, "instr_gen", rec)
    return rec


@pytest.fixture
def compile_graph(config, tmp_path, monkeypatch, tf):
    """Compiles the graph `build(tf)` makes through the TensorFlow compile driver;
    returns (driver, operators by name, parcel)."""
    monkeypatch.chdir(tmp_path)

    def run(build, inputs, outputs, **settings):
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
        driver.process_ops()
        parcel = driver.pack_into_parcel()
        return driver, {op.name: op for op in driver._ops}, parcel
    return run


@pytest.fixture
def tf_run(tf):
    """Runs `build(tf)` in a fresh graph and session and returns the tensor named `name`."""
    def run(build, name, feed=None):
        with tf.Graph().as_default() as graph:
            build(tf)
            with tf.Session(graph=graph) as sess:
                fetch = graph.get_tensor_by_name(name + ":0")
                return sess.run(fetch, feed_dict={graph.get_tensor_by_name(k + ":0"): v
                                                  for k, v in (feed or {}).items()})
    return run


def split_words(op):
    """An operator's commands as (kind, words) pairs, split by the kinds' word counts."""
    sizes = {"conv2d": 12, "ds_conv2d": 14, "transpose": 7, "fc": 9}
    out, at = [], 0
    for kind in op.cmd_type:
        n = sizes[kind]
        out.append((kind, list(op.cmd[at:at + n])))
        at += n
    assert at == len(op.cmd)
    return out


@pytest.fixture
def words_of():
    return split_words
