"""Fixtures of the tensor join, slice, split, shape and layout families: operators wired
by hand from TensorFlow nodes, a recorder of command requests, a model of the memory that
runs the recorded Copy, FILL and Transpose requests, and whole compiles of TensorFlow graphs."""
import numpy as np
import pytest

SPACE_MASK = 0xF0000000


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


class Memory:
    """The address spaces as arrays of elements (2 bytes each), written and read by
    relative address, and the effect of the Copy, FILL and Transpose requests."""

    def __init__(self):
        self.spaces = {}

    def _at(self, addr, count):
        space, offset = addr & SPACE_MASK, addr & ~SPACE_MASK
        assert offset % 2 == 0, hex(addr)
        start = offset // 2
        buf = self.spaces.setdefault(space, np.full(1 << 16, np.nan))
        if start + count > buf.size:
            buf = np.concatenate([buf, np.full(start + count - buf.size + (1 << 16), np.nan)])
            self.spaces[space] = buf
        return buf, start

    def write(self, addr, values):
        values = np.asarray(values, np.float64).ravel()
        buf, start = self._at(addr, values.size)
        buf[start:start + values.size] = values

    def read(self, addr, count):
        buf, start = self._at(addr, count)
        return buf[start:start + count].copy()

    def run(self, kind, r):
        getattr(self, "_" + kind.lower())(r)

    def _copy(self, r):
        shape = list(r["shape"])
        c = shape[-1]
        dcb, dwb = r["data_channel_bias_width"], r["data_width_bias_width"]
        ocb, owb = r["out_channel_bias_width"], r["out_width_bias_width"]
        if dwb == 1 and owb == 1:
            pixels = np.arange(int(np.prod(shape[:-1])))
            src, dst = pixels * dcb, pixels * ocb
        else:
            h, w = np.meshgrid(np.arange(int(np.prod(shape[:-2]))), np.arange(shape[-2]), indexing="ij")
            src, dst = ((h * dwb + w) * dcb).ravel(), ((h * owb + w) * ocb).ravel()
        src = (src[:, None] + np.arange(c)).ravel()
        dst = (dst[:, None] + np.arange(c)).ravel()
        if src.size == 0:
            return
        data = self.read(r["data_addr"], int(src.max()) + 1)[src]
        buf, start = self._at(r["out_addr"], int(dst.max()) + 1)
        buf[start + dst] = data

    def _fill(self, r):
        n = int(np.prod(r["shape"])) or 1
        self.write(r["out_addr"], np.zeros(n))

    def _transpose(self, r):
        b, rows, cols = r["batch"], r["total_row"], r["total_col"]
        data = self.read(r["data_addr"], b * rows * cols).reshape(b, rows, cols)
        self.write(r["out_addr"], data.transpose(0, 2, 1))


@pytest.fixture
def memory():
    return Memory


def relative(op, io_type=None):
    from npu_compiler.v122.memory_planner import get_addr_type, get_relative_addr
    return get_relative_addr(get_addr_type(op.io_type if io_type is None else io_type), op.data_addr)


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
