"""Weights that several operators read (a Keras layer applied twice, a filter shared by a
plain and a bias-add convolution): each command's words name a stream that holds its
weights laid out with exactly its own bias, on both targets, whether the compile keeps every
value for its host or lets each weight's values go once its last reader laid it out (npuc)."""
import numpy as np
import pytest

RNG = np.random.default_rng(21)
VALUES = {"w_conv": RNG.standard_normal((3, 3, 4, 8)), "w_ds": RNG.standard_normal((3, 3, 4, 1)),
          "w_mm": RNG.standard_normal((16, 8)), "b1": RNG.standard_normal(8), "b2": RNG.standard_normal(8),
          "b_ds1": RNG.standard_normal(4), "b_ds2": RNG.standard_normal(4)}
VALUES = {k: v.astype(np.float32) for k, v in VALUES.items()}
PACKED = 0x20000
WORDS = {"conv2d": 12, "ds_conv2d": 14, "transpose": 7, "fc": 9}


def layer(family):
    """The layer `family` of input `x` with its weight constant and optional bias constant."""
    def apply(tf, consts, x, bias):
        if family == "conv":
            y = tf.nn.conv2d(x, consts["w_conv"], [1, 1, 1, 1], "VALID")
        elif family == "depthwise":
            y = tf.nn.depthwise_conv2d(x, consts["w_ds"], [1, 1, 1, 1], "VALID")
        else:
            y = tf.matmul(x, consts["w_mm"])
        return y if bias is None else tf.nn.bias_add(y, consts[bias])
    return apply


# (first bias, second bias) of the two layers sharing one weight constant
PAIRS = {"both shared": ("b1", "b1"), "other bias": ("b1", "b2"), "plain, then bias": (None, "b1"),
         "bias, then plain": ("b1", None)}


def model(family, pair):
    first, second = PAIRS[pair]
    if family == "depthwise":
        first, second = [b and "b_ds" + b[1] for b in (first, second)]

    def build(tf):
        consts = {k: tf.constant(v, name=k) for k, v in VALUES.items()}
        shape = [2, 16] if family == "matmul" else [1, 6, 6, 4]
        x = tf.placeholder(tf.float32, shape, name="input")
        apply = layer(family)
        tf.identity(apply(tf, consts, x, first), name="out1")
        tf.identity(apply(tf, consts, tf.nn.relu(x), second), name="out2")
    return build, shape_of(family)


def shape_of(family):
    return [2, 16] if family == "matmul" else [1, 6, 6, 4]


def field(words, table, name):
    word, (hi, lo) = table[name]
    return (words[word] >> lo) & ((1 << (hi - lo + 1)) - 1)


def check_streams(gl, ops, weight_content):
    tables = {"conv2d": gl.instr_gen.Conv2DCmd.CONV2D_CMD_LIST, "ds_conv2d": gl.instr_gen.DepthwiseConv2dCmd.DS_CONV2D_CMD_LIST,
              "fc": gl.instr_gen.MatMulCmd.MATMUL_CMD_LIST}
    readers = [o for o in ops if o.cmd_op in ("Conv2D", "DepthwiseConv2d", "MatMul") and o.cmd_type]
    assert len(readers) == 2
    for op in readers:
        names = [i.name for i in op.input_ops]
        bias = names[2] if len(names) == 3 else None
        request = dict(op._cmd_attrs, weight_value=VALUES[names[1]].ravel(),
                       bias_value=None if bias is None else VALUES[bias], weight_format="int16", bias_format="int16",
                       weight_scale=None, bias_scale=None, data_format="int16", out_format="int16")
        expected = np.asarray(gl.instr_gen.layout_weights(op.cmd_op, request)[1], np.uint16)
        at, checked = 0, 0
        for kind in op.cmd_type:
            # a packed command (bit 17 of word 0, the d180 chain) has no next-address word
            packed = op.cmd[at] & PACKED
            words = list(op.cmd[at:at + WORDS[kind] - bool(packed)])
            at += len(words)
            if packed:
                words.insert(1, 0)
            if kind not in tables:
                continue
            assert field(words, tables[kind], "add_bias") == (bias is not None), op.name
            offset = field(words, tables[kind], "weight_addr") & 0x0FFFFFFF
            stream = np.frombuffer(weight_content[offset:offset + 2 * expected.size], np.uint16)
            np.testing.assert_array_equal(stream, expected, err_msg=op.name)
            checked += 1
        assert checked == 1 and at == len(op.cmd)


@pytest.mark.parametrize("keep_graph", [True, False])
@pytest.mark.parametrize("pair", PAIRS)
@pytest.mark.parametrize("family", ["conv", "depthwise", "matmul"])
def test_each_reader_names_a_stream_with_its_own_bias_v120(gl, compile_driver, family, pair, keep_graph):
    build, shape = model(family, pair)
    driver, parcel = compile_driver(build, {"input": shape}, ["out1", "out2"], keep_graph, COMPRESS=True)
    check_streams(gl, driver._ops, parcel.head["weight_content"])


@pytest.mark.parametrize("keep_graph", [True, False])
@pytest.mark.parametrize("pair", PAIRS)
@pytest.mark.parametrize("family", ["conv", "depthwise", "matmul"])
def test_each_reader_names_a_stream_with_its_own_bias_d180(gl, tf, config, tmp_path, family, pair, keep_graph):
    import npu_compiler.d180.compile_driver as cd
    from npu_compiler.v120.graphdef_driver import load_frozen_graph
    build, shape = model(family, pair)
    graph = tf.Graph()
    with graph.as_default():
        build(tf)
    config.INPUT_OPS, config.OUTPUT_OPS, config.SORTED_INPUT_OPS = {"input": shape}, ["out1", "out2"], ["input"]
    driver = cd.CompileDriver()
    if keep_graph:
        driver.process_ops(graph.as_graph_def().node)
    else:
        path = tmp_path / "model.pb"
        path.write_bytes(graph.as_graph_def().SerializeToString())
        driver.process_ops(graph=load_frozen_graph(str(path), config), keep_graph=False)
    check_streams(gl, driver._ops, driver.pack_into_parcel().head["weight_content"])
