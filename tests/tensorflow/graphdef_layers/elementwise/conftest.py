import numpy as np
import pytest


@pytest.fixture(scope="session")
def ig():
    import npu_compiler.v150.instr_gen as module
    return module


@pytest.fixture
def Tensor(gl, tracker):
    """An input operator: its shape, role and offset, and a compile-time value when given."""
    def make(shape, value=None, io_type="", data_addr=0, name="t"):
        op = gl.OpsPlaceholder(name, {}, tracker)
        if shape is not None:
            op.gen_shape(list(shape))
        op.io_type, op.data_addr = io_type, data_addr
        if value is not None:
            op.value = [float(v) for v in np.asarray(value, np.float64).ravel()]
            op._update_prepared_info()
        return op
    return make


@pytest.fixture
def Op(gl, tracker):
    """An operator of class `cls` over `inputs`, shaped, with its own output at `data_addr`
    and its commands at `cmd_addr`."""
    def make(cls, *inputs, name="op", data_addr=0x400, cmd_addr=0x100, io_type="", shape=True):
        op = getattr(gl, cls)(name, {}, tracker)
        op.input_ops = list(inputs)
        op.data_addr, op.cmd_addr, op._io_type = data_addr, cmd_addr, io_type
        if shape:
            assert op.gen_shape() is True
        return op
    return make


@pytest.fixture
def tf_value(tf):
    """What TensorFlow computes for `fn` on float32 constants, in a graph of its own."""
    def run(fn, *arrays):
        with tf.Graph().as_default():
            out = fn(*[tf.constant(np.asarray(a, np.float32)) for a in arrays])
            with tf.Session() as session:
                return np.asarray(session.run(out), np.float64).ravel()
    return run


@pytest.fixture
def compile_graph(compile_driver):
    """Writes the graph `body(tf)` builds, compiles it with the TensorFlow driver and
    returns the driver's operators by name (the output copies as "<name>/copy")."""
    def run(body, inputs, outputs):
        driver, parcel = compile_driver(body, inputs, outputs)
        ops = {}
        for op in driver._ops:
            ops[op.name + "/copy" if op.type == "copy" else op.name] = op
        return ops, parcel
    return run


def commands_of(ig, *requests):
    """The kinds and words that `requests` [(kind, attrs), ...] give the command generator
    directly, concatenated in order."""
    kinds, words = [], []
    for kind, attrs in requests:
        k, w = ig.gen_op_cmd(kind, dict(attrs))
        kinds += list(k)
        words += list(w)
    return kinds, words


@pytest.fixture
def expected_commands(ig):
    return lambda *requests: commands_of(ig, *requests)


DATA, CMD, DATA_IN, DATA_OUT, WEIGHT = 0x10000000, 0x20000000, 0x30000000, 0x40000000, 0x60000000


@pytest.fixture(scope="session")
def space():
    return {"DATA": DATA, "CMD": CMD, "DATA_IN": DATA_IN, "DATA_OUT": DATA_OUT, "WEIGHT": WEIGHT}


def fp16(x):
    return int(np.array(x, np.float16).view(np.uint16))


@pytest.fixture(scope="session")
def f16():
    return fp16
