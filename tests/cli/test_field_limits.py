"""The model dimensions that command fields hold, past each field's width, through a model:
for each width-limited field of the field tables that a model dimension feeds, a model
whose dimension is one past the largest the field holds is refused in one "[ERROR] " line
naming the node, the dimension's value and the largest that compiles (the field's own
largest, read from its table), never the field; a model at that largest compiles.

A field of the tables that no row here drives either holds what the compiler itself
chooses (addresses, loop counts of its own tiling, formats and modes) or a dimension the
layer checks refuse before lowering in their own words (a filter's side, a stride)."""
import re

import numpy as np
import pytest

from npu_compiler.d180 import instr_gen
from npu_compiler.platform.settings_table import BY_NAME

RNG = np.random.default_rng(0)


def constant(tf, shape):
    return tf.constant(RNG.normal(size=shape).astype(np.float32) * 0.1)


def max_pool(tf, n):
    x = tf.compat.v1.placeholder(tf.float32, [1, 2, 2, n], name="x")
    tf.identity(tf.nn.max_pool2d(x, 2, 2, "VALID", name="pool"), name="out")


def mean(tf, n):
    x = tf.compat.v1.placeholder(tf.float32, [1, 2, 2, n], name="x")
    tf.identity(tf.reduce_mean(x, axis=[1, 2], keepdims=True, name="mean"), name="out")


def add_vector(tf, n):
    x = tf.compat.v1.placeholder(tf.float32, [1, 2, 2, n], name="x")
    tf.identity(tf.add(x, constant(tf, (n,)), name="add"), name="out")


def conv_outputs(tf, n):
    x = tf.compat.v1.placeholder(tf.float32, [1, 1, 1, 4], name="x")
    tf.identity(tf.nn.conv2d(x, constant(tf, (1, 1, 4, n)), 1, "VALID", name="conv"), name="out")


def conv_inputs(tf, n):
    x = tf.compat.v1.placeholder(tf.float32, [1, 1, 1, n], name="x")
    tf.identity(tf.nn.conv2d(x, constant(tf, (1, 1, n, 2)), 1, "VALID", name="conv"), name="out")


def conv_width(tf, n):
    x = tf.compat.v1.placeholder(tf.float32, [1, 1, n, 2], name="x")
    tf.identity(tf.nn.conv2d(x, constant(tf, (1, 1, 2, 2)), 1, "VALID", name="conv"), name="out")


def conv_height(tf, n):
    x = tf.compat.v1.placeholder(tf.float32, [1, n, 1, 2], name="x")
    tf.identity(tf.nn.conv2d(x, constant(tf, (1, 1, 2, 2)), 1, "VALID", name="conv"), name="out")


def depthwise_channels(tf, n):
    x = tf.compat.v1.placeholder(tf.float32, [1, 1, 1, n], name="x")
    tf.identity(tf.nn.depthwise_conv2d(x, constant(tf, (1, 1, n, 1)), [1, 1, 1, 1], "VALID", name="depthwise"),
                name="out")


# (command class, its table, field, the setting whose value each of the field's units
# counts (a count of tiles of the MAC array's unit) or None, the model of dimension n, the
# node refused, the words of the dimension)
FIELDS = [
    ("PoolCmd", "POOL_CMD_LIST", "in_c_stride", None, max_pool, "pool", "its input has {n} channels"),
    ("ReduceCmd", "REDUCE_CMD_LIST", "in_c_stride", None, mean, "mean", "its input has {n} channels"),
    ("TensorVectorCmd", "TENSOR_VECTOR_CMD_LIST", "in_c_stride", None, add_vector, "add", "its input has {n} channels"),
    ("Conv2DCmd", "CONV2D_CMD_LIST", "w_col_loop_num", "MAC_COL_UNIT_16BIT", conv_outputs, "conv",
     "gives {n} outputs per position (output channels)"),
    ("Conv2DCmd", "CONV2D_CMD_LIST", "w_row_loop_num", "MAC_ROW_UNIT", conv_inputs, "conv",
     "reads {n} inputs per output"),
    ("Conv2DCmd", "CONV2D_CMD_LIST", "data_width", None, conv_width, "conv", "its input is {n} positions wide"),
    ("Conv2DCmd", "CONV2D_CMD_LIST", "data_height", None, conv_height, "conv", "its input is {n} rows high"),
    ("DepthwiseConv2dCmd", "DS_CONV2D_CMD_LIST", "channel", None, depthwise_channels, "depthwise",
     "its input has {n} channels"),
]


def largest(cmd, table, field, unit):
    """The largest value `field` of the command's table holds (2^width - 1), times the unit
    each of its counts stands for (the setting's default)."""
    _, (end, begin) = getattr(getattr(instr_gen, cmd), table)[field]
    return ((1 << (end - begin + 1)) - 1) * (BY_NAME[unit].default if unit else 1)


def test_every_row_names_a_field_of_its_table():
    for cmd, table, field, unit, *_ in FIELDS:
        assert unit is None or unit in BY_NAME
        assert field in getattr(getattr(instr_gen, cmd), table), (cmd, field)


@pytest.mark.parametrize("target", ["v120", "d180"])
@pytest.mark.parametrize("cmd, table, field, unit, build, node, words", FIELDS,
                         ids=["%s.%s" % (r[1], r[2]) for r in FIELDS])
def test_a_dimension_past_its_field_is_refused_in_the_users_words(npuc, tmp_path, write_graph, target, cmd, table,
                                                                  field, unit, build, node, words):
    most = largest(cmd, table, field, unit)
    write_graph(tmp_path / "past.pb", lambda tf: build(tf, most + 1))
    status, lines = npuc("--model", "past.pb", "--target", target, "-o", "past.bin")
    errors = [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))]
    assert status == 1 and len(errors) == 1 and errors == lines[-1:], lines[-3:]
    line = errors[0]
    assert line.startswith("[ERROR] %s " % node) and words.format(n=most + 1) in line, line
    # the largest that compiles, and no field's name (a field's own spelling: "w_col_loop_num")
    assert " %d at most: " % most in line and "cmd set" not in line, line
    assert not re.search(r"\b[a-z]+_[a-z_]+\b", line.split(": ", 1)[1]), line
    write_graph(tmp_path / "most.pb", lambda tf: build(tf, most))
    status, lines = npuc("--model", "most.pb", "--target", target, "-o", "most.bin")
    assert status == 0, lines[-3:]


class TorchModel:
    """A traced model of dimension n: `module(n)` fed an input of `shape(n)`."""

    def __init__(self, module, shape):
        self.module, self.shape = module, shape

    def save(self, path, n):
        torch = pytest.importorskip("torch")
        torch.jit.trace(self.module(torch, n).eval(), torch.randn(*self.shape(n))).save(str(path))
        return ",".join(str(d) for d in self.shape(n))


def torch_mean(torch, n):
    class Mean(torch.nn.Module):
        def forward(self, x):
            return x.mean(dim=(2, 3), keepdim=True)
    return Mean()


TORCH_FIELDS = [
    # a mean over the height and width of NCHW data reduces at every channel
    ("ReduceCmd", "REDUCE_CMD_LIST", "width", None, TorchModel(torch_mean, lambda n: (1, n, 2, 2)), "ReduceMean: ",
     "it reduces at {n} places"),
    ("Conv2DCmd", "CONV2D_CMD_LIST", "w_col_loop_num", "MAC_COL_UNIT_16BIT",
     TorchModel(lambda torch, n: torch.nn.Conv2d(4, n, 1), lambda n: (1, 4, 1, 1)), "",
     "gives {n} outputs per position (output channels)"),
    ("Conv2DCmd", "CONV2D_CMD_LIST", "w_col_loop_num", "MAC_COL_UNIT_16BIT",
     TorchModel(lambda torch, n: torch.nn.Linear(4, n), lambda n: (1, 4)), "",
     "gives {n} outputs per position (output channels)"),
]


@pytest.mark.parametrize("cmd, table, field, unit, model, kind, words", TORCH_FIELDS,
                         ids=["%s.%s-%d" % (r[1], r[2], i) for i, r in enumerate(TORCH_FIELDS)])
def test_a_dimension_past_its_field_is_refused_in_the_users_words_on_the_pytorch_path(npuc, tmp_path, cmd, table,
                                                                                     field, unit, model, kind, words):
    """The refusal, then the line of the place in the model's code, as every PyTorch refusal."""
    most = largest(cmd, table, field, unit)
    shape = model.save(tmp_path / "past.pt", most + 1)
    status, lines = npuc("--model", "past.pt", "--input", "x=" + shape, "-o", "past.bin")
    errors = [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))]
    assert status == 1 and len(errors) == 2 and errors[1].startswith("[ERROR] at node "), lines[-3:]
    line = errors[0]
    assert line.startswith("[ERROR] ") and " %s%s" % (kind, words.format(n=most + 1)) in line, line
    assert " %d at most: " % most in line and "cmd set" not in line, line
    shape = model.save(tmp_path / "most.pt", most)
    status, lines = npuc("--model", "most.pt", "--input", "x=" + shape, "-o", "most.bin")
    assert status == 0, lines[-3:]
