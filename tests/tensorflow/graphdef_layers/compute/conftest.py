"""Fixtures of the compute families: whole compiles of TensorFlow graphs, TensorFlow's own
values and the commands of an operator split by kind."""
import pytest


@pytest.fixture
def compile_graph(compile_driver):
    """Compiles the graph `build(tf)` makes through the TensorFlow compile driver;
    returns (driver, operators by name, parcel)."""
    def run(build, inputs, outputs, **settings):
        driver, parcel = compile_driver(build, inputs, outputs, **settings)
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


def command_fields(op):
    """An operator's commands as (kind, {field: value}) pairs, read through the command
    generator's field tables."""
    import npu_compiler.v150.instr_gen as ig
    tables = {"conv2d": ig.Conv2DCmd.CONV2D_CMD_LIST, "ds_conv2d": ig.DepthwiseConv2dCmd.DS_CONV2D_CMD_LIST,
              "transpose": ig.TransposeCmd.TRANSPOSE_CMD_LIST, "fc": ig.MatMulCmd.MATMUL_CMD_LIST}
    return [(kind, {name: (words[word] >> lo) & ((1 << (hi - lo + 1)) - 1)
                    for name, (word, (hi, lo)) in tables[kind].items()})
            for kind, words in split_words(op)]


@pytest.fixture
def fields_of():
    return command_fields
