"""Convolution and padding models compiled by `npuc --target d100`, their images decoded
and run on the command emulator (MCU steps included), against TensorFlow's values."""
import os

import numpy as np
import pytest

import d100_data_movement as HELPERS  # the image and emulator helpers (conftest.py)
from npu_compiler.platform import native_image

CPU_IN, CPU_OUT = 3, 4


@pytest.fixture(scope="module")
def Emulator():
    """The command emulator with every area NaN until the image writes it or loads it: a
    padded plane's border that no command wrote and no initial data holds shows as NaN in
    the result, as it would where a runtime hands over memory it did not clear."""
    base = HELPERS.emulator_class()

    class NanFilled(base):
        def __init__(self, sizes):
            super().__init__(sizes)
            for area in self.memory.values():
                area[:] = np.float16(np.nan)
    return NanFilled


def run_apart(tf, build, feed):
    """TensorFlow's value of `build(tf, x)` for `feed`, in a graph of its own."""
    graph = tf.Graph()
    with graph.as_default():
        x = tf.placeholder(tf.float32, feed.shape)
        out = build(tf, x)
        with tf.Session(graph=graph) as s:
            return s.run(out, {x: feed})


def frozen(tf, build):
    """Builds `build(tf, rng)` with random weights made constants, in a graph of its own;
    the graph, its feed value and TensorFlow's result. `build` gives the input and either
    the output or, for channel-first nodes TensorFlow's CPU kernels cannot run, the NHWC
    computation of the same value, run apart."""
    rng = np.random.default_rng(7)
    graph = tf.Graph()
    with graph.as_default():
        x, out = build(tf, rng)
        feed = rng.uniform(-1, 1, x.shape.as_list()).astype(np.float32)
        if callable(out):
            expected = run_apart(tf, out, feed)
        else:
            with tf.Session(graph=graph) as s:
                expected = s.run(out, {x: feed})
    return graph.as_graph_def(), feed, expected


def weights(rng, *shape):
    return rng.uniform(-0.5, 0.5, shape).astype(np.float32)


def compile_and_run(npuc, tmp_path, graph_def, feed, Emulator, out_shape, output="out", through_identity=False,
                    holder=None):
    """Compiles the graph (a GraphDef, or the path of a frozen one), runs its image on the
    emulator with `feed` as input "x"; the output's value and the image's commands. An
    output that is an Identity (`through_identity`, or Keras's "Identity") is read where its
    record places it; one held by an operator of the type `holder` is read where that
    operator's one record places it, which must be the output area."""
    from npu_compiler.d100.optype_table import OptypeTable
    if isinstance(graph_def, os.PathLike):
        path = graph_def
    else:
        path = tmp_path / "m.pb"
        path.write_bytes(graph_def.SerializeToString())
    shape = ",".join(str(d) for d in feed.shape)
    status, lines = npuc("--model", path, "--input", "x=" + shape, "--output", output, "--target", "d100",
                         "-o", "m.c")
    assert status == 0, lines
    read = lambda name: (tmp_path / name).read_bytes()
    commands = native_image.decode_commands(read("cmd.bin"))
    records = native_image.decode_records(read("ops.bin"))
    emulator = Emulator({t: 1 << 16 for t in (1, CPU_IN, CPU_OUT)})
    emulator.attach_records(records, {v: k for k, v in OptypeTable.OPS_MAP.items()})
    emulator.load_data(native_image.decode_data(read("weight.bin")))
    source = [r for r in records if r["op_type_id"] == OptypeTable.get_op_type_id("Placeholder")]
    assert len(source) == 1
    emulator.write(CPU_IN, source[0]["output_addr"], feed)
    emulator.run_from(commands, commands[0]["offset"])
    if holder:
        # a device runtime reads the output where the record of its holder places it
        (out,) = [r for r in records if r["op_type_id"] == OptypeTable.get_op_type_id(holder)]
        assert out["addr_type"] == CPU_OUT, out
    elif output == "Identity" or through_identity:
        # a Keras model's output Identity is read where its record places it
        (out,) = [r for r in records if r["op_type_id"] == OptypeTable.get_op_type_id("Identity")]
    else:
        (out,) = [r for r in records if r["addr_type"] == CPU_OUT]
    assert out["shape"] == list(out_shape)
    value = emulator.read(out["addr_type"], out["output_addr"], int(np.prod(out_shape)))
    return value.reshape(out_shape), commands


def conv_model(shape, kernel, strides, padding, data_format="NHWC"):
    def build(tf, rng):
        x = tf.placeholder(tf.float32, shape, name="x")
        w = tf.constant(weights(rng, *kernel), name="w")
        if data_format == "NHWC":
            return x, tf.nn.conv2d(x, w, strides, padding, name="out")
        tf.nn.conv2d(x, w, strides, padding, data_format="NCHW", name="out")
        kernel_value = w.op.get_attr("value")
        return x, lambda tf, y: tf.transpose(tf.nn.conv2d(
            tf.transpose(y, [0, 2, 3, 1]), tf.constant(tf.make_ndarray(kernel_value)),
            [strides[0], strides[2], strides[3], 1], padding), [0, 3, 1, 2])
    return build


CASES = {
    # NHWC with several channels: the MCU writes the padded channel-first input, a layout
    # companion turns the result back
    "nhwc_same": (conv_model([1, 8, 8, 3], [3, 3, 3, 4], [1, 1, 1, 1], "SAME"), {"MCU", "CONV2D"}),
    "nhwc_valid_stride2": (conv_model([1, 9, 9, 3], [3, 3, 3, 4], [1, 2, 2, 1], "VALID"), {"MCU", "CONV2D"}),
    "nhwc_same_stride2": (conv_model([1, 8, 8, 2], [3, 3, 2, 3], [1, 2, 2, 1], "SAME"), {"MCU", "CONV2D"}),
    # one input channel under SAME: the NPU's plane copy pads it
    "nhwc_one_channel": (conv_model([1, 6, 6, 1], [3, 3, 1, 2], [1, 1, 1, 1], "SAME"), {"MATRIX_COPY", "CONV2D"}),
    # a 1x1 and a wide 3x3 convolution on the matrix-multiply path
    "nhwc_1x1": (conv_model([1, 5, 5, 6], [1, 1, 6, 4], [1, 1, 1, 1], "SAME"), {"MATMUL"}),
    "nhwc_fc_3x3": (conv_model([1, 6, 6, 8], [3, 3, 8, 8], [1, 1, 1, 1], "SAME"), {"MATMUL", "MATMUL_ADD"}),
    "nhwc_fc_stride2": (conv_model([1, 7, 7, 5], [3, 3, 5, 6], [1, 2, 2, 1], "VALID"), {"MATMUL", "MATMUL_ADD"}),
    # channel-first convolutions: plain, padded by the NPU, 1x1 through the MCU's transposes
    "nchw_valid": (conv_model([1, 3, 8, 8], [3, 3, 3, 4], [1, 1, 1, 1], "VALID", "NCHW"), {"CONV2D"}),
    "nchw_same": (conv_model([1, 3, 7, 7], [3, 3, 3, 2], [1, 1, 2, 2], "SAME", "NCHW"), {"MATRIX_COPY", "CONV2D"}),
    "nchw_1x1": (conv_model([2, 6, 4, 4], [1, 1, 6, 3], [1, 1, 1, 1], "VALID", "NCHW"), {"MCU", "MATMUL"}),
    "nchw_2x2_input_copy": (conv_model([1, 2, 6, 6], [2, 2, 2, 3], [1, 1, 1, 1], "VALID", "NCHW"),
                            {"VECTOR_COPY", "CONV2D"}),
}


@pytest.mark.parametrize("nre", [True, False])
@pytest.mark.parametrize("case", sorted(CASES))
def test_convolutions_give_tensorflows_values(npuc, tmp_path, tf, config, monkeypatch, Emulator, case, nre):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    config.NRE = nre
    build, kinds = CASES[case]
    graph_def, feed, expected = frozen(tf, build)
    got, commands = compile_and_run(npuc, tmp_path, graph_def, feed, Emulator, expected.shape)
    assert kinds <= {c["kind"] for c in commands}
    np.testing.assert_allclose(got, expected, rtol=2e-2, atol=2e-2)


def pool_model(shape, kind, window, strides, padding, data_format="NHWC"):
    def build(tf, rng):
        x = tf.placeholder(tf.float32, shape, name="x")
        pool = tf.nn.max_pool2d if kind == "max" else tf.nn.avg_pool2d
        if data_format == "NHWC":
            return x, pool(x, window, strides, padding, name="out")
        pool(x, window, strides, padding, data_format="NCHW", name="out")
        return x, lambda tf, y: tf.transpose(pool(tf.transpose(y, [0, 2, 3, 1]), window, strides, padding),
                                             [0, 3, 1, 2])
    return build


POOLS = {
    "max_same_nhwc": pool_model([1, 5, 5, 3], "max", 2, 2, "SAME"),
    "max_valid_nhwc": pool_model([1, 8, 8, 4], "max", 2, 2, "VALID"),
    "avg_valid_nhwc": pool_model([1, 7, 7, 2], "avg", 3, 2, "VALID"),
    "max_same_nchw": pool_model([1, 2, 5, 5], "max", 3, 1, "SAME", "NCHW"),
    "avg_valid_nchw": pool_model([1, 3, 6, 6], "avg", 2, 2, "VALID", "NCHW"),
    "max_one_channel": pool_model([1, 6, 6, 1], "max", 2, 2, "VALID"),
}


@pytest.mark.parametrize("case", sorted(POOLS))
def test_poolings_give_tensorflows_values(npuc, tmp_path, tf, config, Emulator, case):
    graph_def, feed, expected = frozen(tf, POOLS[case])
    got, commands = compile_and_run(npuc, tmp_path, graph_def, feed, Emulator, expected.shape)
    assert "POOL" in {c["kind"] for c in commands}
    np.testing.assert_allclose(got, expected, rtol=2e-2, atol=2e-2)


def test_a_pooling_writes_into_the_padded_input_of_its_convolution(npuc, tmp_path, tf, config, Emulator):
    def build(tf, rng):
        x = tf.placeholder(tf.float32, [1, 3, 8, 8], name="x")
        w = weights(rng, 3, 3, 3, 4)
        p = tf.nn.max_pool2d(x, 2, 2, "VALID", data_format="NCHW", name="p")
        tf.nn.conv2d(p, tf.constant(w, name="w"), [1, 1, 1, 1], "SAME", data_format="NCHW", name="out")
        return x, lambda tf, y: tf.transpose(tf.nn.conv2d(
            tf.nn.max_pool2d(tf.transpose(y, [0, 2, 3, 1]), 2, 2, "VALID"), w, [1, 1, 1, 1], "SAME"), [0, 3, 1, 2])

    graph_def, feed, expected = frozen(tf, build)
    got, commands = compile_and_run(npuc, tmp_path, graph_def, feed, Emulator, expected.shape)
    (pool,) = [c for c in commands if c["kind"] == "POOL"]
    assert pool["fields"]["placement"] == [6, 6, 1, 1]
    assert "MATRIX_COPY" not in {c["kind"] for c in commands}  # the convolution copies nothing
    np.testing.assert_allclose(got, expected, rtol=2e-2, atol=2e-2)


def test_depthwise_and_pad_channel_first(npuc, tmp_path, tf, config, Emulator):
    def build(tf, rng):
        x = tf.placeholder(tf.float32, [1, 4, 6, 6], name="x")
        w = weights(rng, 3, 3, 4, 2)
        p = tf.pad(x, [[0, 0], [0, 0], [1, 2], [2, 1]], name="p")
        tf.nn.depthwise_conv2d(p, tf.constant(w, name="w"), [1, 1, 1, 1], "VALID", data_format="NCHW",
                               name="out")
        return x, lambda tf, y: tf.transpose(tf.nn.depthwise_conv2d(
            tf.pad(tf.transpose(y, [0, 2, 3, 1]), [[0, 0], [1, 2], [2, 1], [0, 0]]), w, [1, 1, 1, 1], "VALID"),
            [0, 3, 1, 2])

    graph_def, feed, expected = frozen(tf, build)
    got, commands = compile_and_run(npuc, tmp_path, graph_def, feed, Emulator, expected.shape)
    assert [c["kind"] for c in commands].count("MATRIX_COPY") == 4
    assert "DEPTHWISE_CONV2D" in {c["kind"] for c in commands}
    np.testing.assert_allclose(got, expected, rtol=2e-2, atol=2e-2)


def dilated_model(kind, shape, kernel, padding, dilations, biased=False):
    """A convolution node carrying its dilation as the `dilations` attribute (TensorFlow 2's
    `tf.nn.conv2d(..., dilations=d)` and the native depthwise op write it so; no
    SpaceToBatchND around it). Channel-first nodes, which TensorFlow's CPU kernels cannot
    run, are checked against the channel-last computation of the same value."""
    nchw = kind == "depthwise" or dilations[1] == 1 and dilations[3] != 1
    last = [dilations[0], dilations[2], dilations[3], dilations[1]] if nchw else dilations

    def build(tf, rng):
        x = tf.placeholder(tf.float32, shape, name="x")
        w = weights(rng, *kernel)
        bias = weights(rng, kernel[3] if kind == "conv" else kernel[2] * kernel[3])
        fmt = "NCHW" if nchw else "NHWC"
        if kind == "conv":
            y = tf.nn.conv2d(x, tf.constant(w, name="w"), [1, 1, 1, 1], padding, data_format=fmt, dilations=dilations,
                             name="conv" if biased else "out")
        else:
            y = tf.nn.depthwise_conv2d_native(x, tf.constant(w, name="w"), [1, 1, 1, 1], padding, data_format=fmt,
                                              dilations=dilations, name="out")
        if biased:  # a channel-first convolution and the Add of a constant behind it merge
            tf.add(y, tf.constant(bias.reshape(-1, 1, 1), name="b"), name="out")

        def computed(tf, data):
            # TensorFlow's CPU kernel of the native depthwise op takes no dilation: its
            # SpaceToBatchND form computes the same value
            def op(t):
                if kind == "conv":
                    return tf.nn.conv2d(t, w, [1, 1, 1, 1], padding, dilations=last)
                return tf.nn.depthwise_conv2d(t, w, [1, 1, 1, 1], padding, rate=last[1:3])
            if not nchw:
                return op(data)
            z = op(tf.transpose(data, [0, 2, 3, 1]))
            return tf.transpose(z + bias if biased else z, [0, 3, 1, 2])
        return x, computed
    return build


# the attribute's dilation compiled as the merged SpaceToBatchND form compiles it: the
# filter's taps spread apart, the window's extent (and SAME's padding) the dilated one
@pytest.mark.parametrize("kind, shape, kernel, padding, dilations, biased", [
    ("conv", [1, 9, 9, 3], (3, 3, 3, 4), "SAME", [1, 2, 2, 1], False),
    ("conv", [1, 9, 9, 3], (3, 3, 3, 4), "VALID", [1, 2, 2, 1], False),   # [1, 5, 5, 4], not [1, 7, 7, 4]
    ("conv", [1, 10, 9, 2], (3, 2, 2, 3), "VALID", [1, 3, 2, 1], False),  # rows and columns apart
    ("conv", [1, 2, 8, 8], (3, 3, 2, 3), "SAME", [1, 1, 2, 2], True),     # channel first, merged with its Add
    ("depthwise", [1, 3, 9, 9], (3, 3, 3, 2), "SAME", [1, 1, 2, 2], False),
    ("depthwise", [1, 3, 9, 9], (3, 3, 3, 2), "VALID", [1, 1, 2, 3], False),
])
def test_a_dilations_attribute_is_compiled(npuc, tmp_path, tf, config, Emulator, kind, shape, kernel, padding,
                                           dilations, biased):
    graph_def, feed, expected = frozen(tf, dilated_model(kind, shape, kernel, padding, dilations, biased))
    assert [list(n.attr["dilations"].list.i) for n in graph_def.node if n.op.startswith(("Conv", "Depth"))] == \
        [dilations]
    got, commands = compile_and_run(npuc, tmp_path, graph_def, feed, Emulator, expected.shape)
    assert not {"SpaceToBatchND", "BatchToSpaceND"} & {n.op for n in graph_def.node}
    np.testing.assert_allclose(got, expected, rtol=2e-2, atol=2e-2)


def space_to_batch_depthwise_model(form, shape, kernel, padding, rate):
    """A channels-first depthwise convolution dilated as TensorFlow writes it: SpaceToBatchND
    (block shape [1, d0, d1]), the native depthwise node undilated, BatchToSpaceND; the
    TensorFlow 2 call (`dilations`) or the 1.x one (`rate`). TensorFlow's CPU kernels cannot
    run it channels first: the value is the channel-last computation."""
    def build(tf, rng):
        import tensorflow
        x = tf.placeholder(tf.float32, shape, name="x")
        w = weights(rng, *kernel)
        if form == "v2":
            y = tensorflow.compat.v2.nn.depthwise_conv2d(x, tf.constant(w, name="w"), [1, 1, 1, 1], padding,
                                                         data_format="NCHW", dilations=rate)
        else:
            y = tf.nn.depthwise_conv2d(x, tf.constant(w, name="w"), [1, 1, 1, 1], padding, rate=rate,
                                       data_format="NCHW")
        tf.identity(y, name="out")

        def computed(tf, data):
            z = tf.nn.depthwise_conv2d(tf.transpose(data, [0, 2, 3, 1]), w, [1, 1, 1, 1], padding, rate=rate)
            return tf.transpose(z, [0, 3, 1, 2])
        return x, computed
    return build


# each input channel keeps its own filters: the dilated depthwise node is no Conv2D summing
# the channels into one
@pytest.mark.parametrize("act_on_npu", [False, True])
@pytest.mark.parametrize("nre", [False, True])
@pytest.mark.parametrize("form, shape, kernel, padding, rate", [
    ("v2", [1, 3, 11, 10], (3, 3, 3, 1), "SAME", (2, 2)),
    ("v1", [1, 3, 9, 9], (3, 3, 3, 2), "VALID", (2, 3)),   # a multiplier of 2, rows and columns apart
    ("v2", [1, 2, 10, 12], (3, 2, 2, 1), "SAME", (3, 2)),
])
def test_a_dilated_channels_first_depthwise_keeps_its_channels(npuc, tmp_path, tf, config, Emulator, form, shape,
                                                                kernel, padding, rate, nre, act_on_npu):
    config.NRE, config.ACT_FUNC_USE_NPU = nre, act_on_npu
    graph_def, feed, expected = frozen(tf, space_to_batch_depthwise_model(form, shape, kernel, padding, rate))
    blocks = [n for n in graph_def.node if n.op == "SpaceToBatchND"]
    assert len(blocks) == 1 and {"DepthwiseConv2dNative", "BatchToSpaceND"} <= {n.op for n in graph_def.node}
    got, commands = compile_and_run(npuc, tmp_path, graph_def, feed, Emulator, expected.shape, through_identity=True)
    assert expected.shape[1] == shape[1] * kernel[3]
    assert "DEPTHWISE_CONV2D" in {c["kind"] for c in commands}
    np.testing.assert_allclose(got, expected, rtol=2e-2, atol=2e-2)


@pytest.mark.parametrize("dilations, kernel, refusal", [
    ([1, 1, 1, 2], (3, 3, 2, 2), "[ERROR] out Conv2D dilations [1, 1, 1, 2] must be 1 at the batch and channel "
                                 "entries (NHWC)"),
    ([2, 1, 1, 1], (3, 3, 2, 2), "[ERROR] out Conv2D dilations [2, 1, 1, 1] must be 1 at the batch and channel "
                                 "entries (NHWC)"),
    # the load's check of the node's attributes comes first
    ([1, 0, 2, 1], (3, 3, 2, 2), "[ERROR] node 'out' (Conv2D): attribute 'dilations' holds 0 for H"),
    # dilated, a 3 x 3 filter spans 13 x 13: beyond the engine's kernel
    ([1, 6, 6, 1], (3, 3, 2, 2), "[ERROR] out Conv2D"),
])
def test_a_dilations_attribute_the_engine_cannot_take_is_refused_naming_the_node(npuc, tmp_path, tf, dilations,
                                                                                 kernel, refusal):
    graph_def, _, _ = frozen(tf, conv_model([1, 16, 16, 2], kernel, [1, 1, 1, 1], "SAME"))
    (conv,) = [n for n in graph_def.node if n.op == "Conv2D"]
    conv.attr["dilations"].list.i[:] = dilations  # TensorFlow's own shape function refuses these
    (tmp_path / "m.pb").write_bytes(graph_def.SerializeToString())
    status, lines = npuc("--model", "m.pb", "--input", "x=1,16,16,2", "--output", "out", "--target", "d100",
                         "-o", "m.c")
    errors = [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))]
    assert status == 1 and len(errors) == 1 and errors[0].startswith(refusal), lines
    assert "m.c" not in os.listdir(tmp_path)


def test_the_d100_limits_refuse_by_name(npuc, tmp_path, tf, write_graph):
    def strided(tf):
        x = tf.placeholder(tf.float32, [1, 48, 48, 1], name="x")
        tf.nn.conv2d(x, tf.constant(np.ones((3, 3, 1, 2), np.float32)), [1, 21, 1, 1], "SAME", name="out")

    def too_large(tf):
        x = tf.placeholder(tf.float32, [1, 1, 258, 258], name="x")
        tf.nn.conv2d(x, tf.constant(np.ones((3, 3, 1, 2), np.float32)), [1, 1, 1, 1], "VALID",
                     data_format="NCHW", name="out")

    def pad_rank_5(tf):
        x = tf.placeholder(tf.float32, [1, 1, 2, 2, 2], name="x")
        tf.pad(x, [[0, 0]] * 4 + [[1, 1]], name="out")

    for build, shape, message in [
            (strided, "1,48,48,1", "[ERROR] out strides H: 21, W: 1 should not be larger than 20"),
            (too_large, "1,1,258,258", "[ERROR] out Conv2D can't support output height * width > 65535: "
             "[1, 2, 256, 256]"),
            (pad_rank_5, "1,1,2,2,2", "[ERROR] out Pad input_ops[1].shape[0] is 5, but only supports 1-4D")]:
        path = write_graph(tmp_path / (build.__name__ + ".pb"), build)
        status, lines = npuc("--model", path, "--input", "x=" + shape, "--output", "out", "--target", "d100",
                             "-o", "m.bin")
        assert status == 1 and lines[-1] == message, lines


def test_flatten_and_dense_without_bias(npuc, tmp_path, tf, config, Emulator):
    def build(tf, rng):
        x = tf.placeholder(tf.float32, [1, 4, 4, 2], name="x")
        flat = tf.reshape(x, [1, 32], name="flat")
        return x, tf.matmul(flat, tf.constant(weights(rng, 32, 6), name="w"), name="out")

    graph_def, feed, expected = frozen(tf, build)
    got, commands = compile_and_run(npuc, tmp_path, graph_def, feed, Emulator, expected.shape)
    assert [c["kind"] for c in commands if c["kind"] != "FIRMWARE"] == ["MATMUL"]
    np.testing.assert_allclose(got, expected, rtol=2e-2, atol=2e-2)


def test_batched_matmul_pair_by_pair(npuc, tmp_path, tf, config, Emulator):
    def build(tf, rng):
        x = tf.placeholder(tf.float32, [2, 3, 4], name="x")
        return x, tf.raw_ops.BatchMatMul(x=x, y=tf.constant(weights(rng, 2, 4, 5), name="w"), name="out")

    graph_def, feed, expected = frozen(tf, build)
    got, commands = compile_and_run(npuc, tmp_path, graph_def, feed, Emulator, expected.shape)
    pairs = [c["fields"] for c in commands if c["kind"] == "MATMUL"]
    assert len(pairs) == 2
    e = config.FLOAT_SIZE
    assert pairs[1]["input"]["offset"] - pairs[0]["input"]["offset"] == 12 * e
    assert pairs[1]["output"]["offset"] - pairs[0]["output"]["offset"] == 15 * e
    np.testing.assert_allclose(got, expected, rtol=2e-2, atol=2e-2)


def test_a_batched_tf_matmul_as_tensorflow_2_writes_it(npuc, tmp_path, tf, Emulator):
    def build(tf, rng):
        x = tf.placeholder(tf.float32, [2, 3, 4], name="x")
        return x, tf.matmul(x, tf.constant(weights(rng, 2, 4, 5), name="w"), name="out")

    graph_def, feed, expected = frozen(tf, build)
    assert [n.op for n in graph_def.node if n.name == "out"] == ["BatchMatMulV2"]
    got, commands = compile_and_run(npuc, tmp_path, graph_def, feed, Emulator, expected.shape)
    assert [c["kind"] for c in commands if c["kind"] != "FIRMWARE"] == ["MATMUL", "MATMUL"]
    np.testing.assert_allclose(got, expected, rtol=2e-2, atol=2e-2)


def with_attribute(graph_def, node, attr, value):
    """`graph_def` with the attribute `attr` of `node` replaced: a list of integers, or a
    byte string. TensorFlow refuses to build most of these nodes itself."""
    for n in graph_def.node:
        if n.name == node:
            if isinstance(value, bytes):
                n.attr[attr].s = value
            else:
                del n.attr[attr].list.i[:]
                n.attr[attr].list.i.extend(value)
    return graph_def


def pool_graph(tf):
    graph = tf.Graph()
    with graph.as_default():
        x = tf.placeholder(tf.float32, [1, 8, 8, 4], name="x")
        tf.nn.max_pool(x, [1, 2, 2, 1], [1, 2, 2, 1], "VALID", name="out")
    return graph.as_graph_def()


def conv_graph(tf):
    graph = tf.Graph()
    with graph.as_default():
        x = tf.placeholder(tf.float32, [1, 8, 8, 4], name="x")
        tf.nn.conv2d(x, tf.constant(np.ones((3, 3, 4, 4), np.float32)), [1, 1, 1, 1], "SAME", name="out")
    return graph.as_graph_def()


def bmm_graph(x_shape, y_shape):
    def build(tf):
        graph = tf.Graph()
        with graph.as_default():
            x = tf.placeholder(tf.float32, x_shape, name="x")
            tf.matmul(x, tf.constant(np.ones(y_shape, np.float32)), name="out")
        return graph.as_graph_def()
    return build


BATCH_CHANNEL = " must be 1 at the batch and channel entries "


@pytest.mark.parametrize("graph, attr, value, line", [
    (pool_graph, "ksize", [8, 2, 2, 1], "[ERROR] out pooling ksize [8, 2, 2, 1]" + BATCH_CHANNEL + "(NHWC)"),
    # the channel-last window read in a channel-first layout
    (pool_graph, "data_format", b"NCHW", "[ERROR] out pooling ksize [1, 2, 2, 1]" + BATCH_CHANNEL + "(NCHW)"),
    (pool_graph, "strides", [1, 4294967296, 2, 1],
     "[ERROR] node 'out' (MaxPool): attribute 'strides' holds 4294967296, outside the 32-bit integers TensorFlow reads it as"),
    (conv_graph, "strides", [1, 2, 2, 2], "[ERROR] out Conv2D strides [1, 2, 2, 2]" + BATCH_CHANNEL + "(NHWC)"),
    (conv_graph, "strides", [1, 4294967296, 1, 1],
     "[ERROR] node 'out' (Conv2D): attribute 'strides' holds 4294967296, outside the 32-bit integers TensorFlow reads it as"),
    (conv_graph, "strides", [2 ** 63 - 1, 1, 1, 1],
     "[ERROR] node 'out' (Conv2D): attribute 'strides' holds 9223372036854775807, outside the 32-bit integers TensorFlow reads it as"),
    (conv_graph, "strides", [-2 ** 63, 1, 1, 1],
     "[ERROR] node 'out' (Conv2D): attribute 'strides' holds -9223372036854775808, outside the 32-bit integers TensorFlow reads it as"),
    (conv_graph, "strides", [1, -1, 1, 1],
     "[ERROR] node 'out' (Conv2D): attribute 'strides' holds -1 for H, where it must hold at least 1"),
    # a batched matmul that broadcasts its batch dimensions
    (bmm_graph([1, 3, 4], [2, 4, 5]), None, None, "[ERROR] out BatchMatMul input_ops shape error! [1, 3, 4], [2, 4, 5]"),
    (bmm_graph([2, 3, 4], [4, 5]), None, None, "[ERROR] out BatchMatMul input_ops shape error! [2, 3, 4], [4, 5]"),
])
def test_what_the_d100_engines_cannot_step_is_refused_by_name(npuc, tmp_path, tf, graph, attr, value, line):
    graph_def = graph(tf)
    if attr:
        graph_def = with_attribute(graph_def, "out", attr, value)
    (tmp_path / "m.pb").write_bytes(graph_def.SerializeToString())
    (x,) = [n for n in graph_def.node if n.name == "x"]
    shape = ",".join(str(d.size) for d in x.attr["shape"].shape.dim)
    status, lines = npuc("--model", tmp_path / "m.pb", "--input", "x=" + shape, "--output", "out", "--target", "d100",
                         "-o", "m.bin")
    assert status == 1 and lines[-1] == line, lines
    assert [l for l in lines if l.startswith(("[ERROR] ", "[BUG] "))] == [line]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.pb"]


def test_matmul_refusals(npuc, tmp_path, write_graph):
    def adjoint_x(tf):  # the adjoint of a model input: the commands multiply it as it lies
        x = tf.placeholder(tf.float32, [2, 4, 3], name="x")
        tf.raw_ops.BatchMatMul(x=x, y=tf.constant(np.ones((2, 4, 5), np.float32)), adj_x=True, name="out")

    path = write_graph(tmp_path / "adj.pb", adjoint_x)
    status, lines = npuc("--model", path, "--input", "x=2,4,3", "--output", "out", "--target", "d100", "-o", "m.bin")
    assert status == 1 and lines[-1] == ("[ERROR] out BatchMatMul adj_x is set on x, which is not known while "
                                         "compiling: only a constant operand is transposed"), lines


# Keras models, frozen as TensorFlow 2 freezes them, in an interpreter of its own: the
# compiler's modules put TensorFlow in graph mode, and Keras builds and freezes eagerly.
# Channel-first nodes TensorFlow's CPU kernels cannot run come from layers whose value is
# computed through the channel-last twin of each node.
KERAS = """
import sys
import numpy as np
import keras
import tensorflow as tf
from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2

keras.utils.set_random_seed(7)
L = keras.layers
to_nhwc, to_nchw = [0, 2, 3, 1], [0, 3, 1, 2]


class ChannelFirst(keras.layers.Layer):
    # Pad, depthwise convolution and max pooling on NCHW data
    def __init__(self, frozen=True):
        super().__init__()
        self.frozen = frozen

    def build(self, shape):
        self.w = self.add_weight(shape=(3, 3, shape[1], 2), initializer="glorot_uniform", name="w")

    def call(self, x):
        if self.frozen:
            y = tf.pad(x, [[0, 0], [0, 0], [1, 1], [2, 0]])
            y = tf.nn.depthwise_conv2d(y, self.w, [1, 1, 1, 1], "VALID", data_format="NCHW")
            return tf.nn.max_pool2d(y, 2, 2, "VALID", data_format="NCHW")
        y = tf.pad(tf.transpose(x, to_nhwc), [[0, 0], [1, 1], [2, 0], [0, 0]])
        y = tf.nn.depthwise_conv2d(y, self.w, [1, 1, 1, 1], "VALID")
        return tf.transpose(tf.nn.max_pool2d(y, 2, 2, "VALID"), to_nchw)


class Transposed(keras.layers.Layer):
    # a transposed convolution, 3x3, stride 2, SAME, on NCHW data
    def __init__(self, frozen=True):
        super().__init__()
        self.frozen = frozen

    def build(self, shape):
        self.w = self.add_weight(shape=(3, 3, 2, shape[1]), initializer="glorot_uniform", name="w")

    def call(self, x):
        n, _, h, w = x.shape
        if self.frozen:
            return tf.nn.conv2d_transpose(x, self.w, [n, 2, 2 * h, 2 * w], [1, 1, 2, 2], "SAME", data_format="NCHW")
        y = tf.nn.conv2d_transpose(tf.transpose(x, to_nhwc), self.w, [n, 2 * h, 2 * w, 2], 2, "SAME")
        return tf.transpose(y, to_nchw)


class Batched(keras.layers.Layer):
    def build(self, shape):
        self.w = self.add_weight(shape=(shape[0], shape[2], 5), initializer="glorot_uniform", name="w")

    def call(self, x):
        return tf.raw_ops.BatchMatMul(x=x, y=self.w)


def cnn():
    x = keras.Input(shape=(12, 12, 3), batch_size=1, name="x")
    y = L.Conv2D(4, 3, padding="same", use_bias=False)(x)
    y = L.Conv2D(6, 3, strides=2, padding="valid", use_bias=False)(y)
    y = L.ZeroPadding2D(((1, 0), (0, 1)))(y)
    y = L.Conv2D(5, 1, use_bias=False)(y)
    y = L.MaxPooling2D(2, padding="same")(y)
    y = L.AveragePooling2D(2, strides=1)(y)
    y = L.Dense(7, use_bias=False)(L.Flatten()(y))
    return keras.Model(x, y), None


def with_twin(cls, shape):
    # the model of layer `cls` on NCHW input `shape`, and its channel-last twin
    x = keras.Input(shape=shape, batch_size=1, name="x")
    layer = cls()
    model = keras.Model(x, layer(x))
    twin = cls(frozen=False)
    twin.build(x.shape)
    twin.set_weights(layer.get_weights())
    return model, twin


def channel_first():
    return with_twin(ChannelFirst, (4, 7, 7))


def transposed():
    return with_twin(Transposed, (3, 5, 5))


def batched():
    x = keras.Input(shape=(3, 4), batch_size=2, name="x")
    return keras.Model(x, Batched()(x)), None


def depthwise():
    x = keras.Input(shape=(6, 6, 4), batch_size=1, name="x")
    return keras.Model(x, L.DepthwiseConv2D(3, use_bias=False, name="dw")(x), name="m"), None


def depthwise_batch_norm():
    # a depthwise convolution without bias and its batch norm, as MobileNet's blocks have them
    x = keras.Input(shape=(6, 6, 4), batch_size=1, name="x")
    return keras.Model(x, L.BatchNormalization(name="bn")(L.DepthwiseConv2D(3, use_bias=False, name="dw")(x)),
                       name="m"), None


def biased_batch_norm():
    # Conv2D -> BiasAdd -> BatchNormalization -> ReLU, as ResNet50 has it: the frozen batch
    # norm is a Mul and an AddV2 behind the bias add; its statistics are no identity
    x = keras.Input(shape=(8, 8, 3), batch_size=1, name="x")
    norm = L.BatchNormalization(epsilon=0.01)
    y = L.ReLU()(norm(L.Conv2D(6, 3, padding="same")(x)))
    rng = np.random.RandomState(3)
    norm.set_weights([rng.uniform(0.5, 1.5, 6), rng.uniform(-1, 1, 6), rng.uniform(-0.5, 0.5, 6),
                      rng.uniform(0.2, 2, 6)])
    return keras.Model(x, y), None


for name in sys.argv[1:]:
    model, twin = globals()[name]()
    shape = [model.inputs[0].shape[0]] + list(model.inputs[0].shape[1:])
    signature = tf.TensorSpec(shape, tf.float32, name="x")
    frozen = convert_variables_to_constants_v2(tf.function(lambda t: model(t)).get_concrete_function(signature))
    open(name + ".pb", "wb").write(frozen.graph.as_graph_def().SerializeToString())
    data = np.random.RandomState(0).uniform(-1, 1, shape).astype(np.float32)
    np.savez(name + ".npz", x=data, y=np.asarray((twin or model)(data)))
"""

KERAS_MODELS = ["cnn", "channel_first", "transposed", "batched", "depthwise", "depthwise_batch_norm",
                "biased_batch_norm"]


@pytest.fixture(scope="module")
def keras_models(tmp_path_factory):
    """{name: (frozen model path, input, TensorFlow's output)} of the models above."""
    return HELPERS.frozen_models(tmp_path_factory.mktemp("keras"), KERAS, KERAS_MODELS)


@pytest.mark.parametrize("nre", [True, False])
@pytest.mark.parametrize("name, kinds", [
    # SAME and strided VALID convolutions, ZeroPadding2D, a 1x1 convolution, both poolings,
    # Flatten and a Dense layer without bias
    ("cnn", {"MCU", "CONV2D", "MATMUL", "POOL"}),
    ("channel_first", {"MATRIX_COPY", "DEPTHWISE_CONV2D", "POOL"}),
    # the MCU spreads the input, a stride-1 convolution by the turned filter reads it
    ("transposed", {"MCU", "CONV2D"}),
    ("batched", {"MATMUL"})])
def test_keras_models_give_tensorflows_values(npuc, tmp_path, config, monkeypatch, Emulator, keras_models,
                                              name, kinds, nre):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    config.NRE = nre
    path, feed, expected = keras_models[name]
    got, commands = compile_and_run(npuc, tmp_path, path, feed, Emulator, expected.shape, output="Identity")
    assert kinds <= {c["kind"] for c in commands}
    assert ("FIRMWARE" in {c["kind"] for c in commands}) == nre
    np.testing.assert_allclose(got, expected, rtol=2e-2, atol=2e-2)


@pytest.mark.parametrize("name, fuse_bn", [("depthwise", False), ("depthwise_batch_norm", False),
                                           ("depthwise_batch_norm", True)])
def test_a_keras_depthwise_layer_is_refused_as_channel_last(npuc, tmp_path, config, keras_models, name, fuse_bn):
    # TensorFlow's CPU kernels run depthwise convolutions channel-last only, so Keras writes
    # them NHWC whatever the layer's data format; the NPU's depthwise command takes NCHW data.
    # The refusal names the convolution, also with FUSE_BN, where its batch norm does not
    # fold into it (the convolution would take the batch norm's name)
    config.FUSE_BN = fuse_bn
    path, feed, _ = keras_models[name]
    status, lines = npuc("--model", path, "--input", "x=1,6,6,4", "--output", "Identity", "--target", "d100",
                         "-o", "m.c")
    assert status == 1 and lines[-1] == ("[ERROR] m/dw/depthwise DepthwiseConv2dNative data format "
                                         "must be NCHW: its attribute data_format is \"NHWC\", where the NPU "
                                         "computes \"NCHW\" alone"), lines


def test_a_keras_batch_norm_behind_a_bias_folds_with_it(npuc, tmp_path, config, monkeypatch, Emulator, keras_models):
    # Keras's Conv2D with its bias, then BatchNormalization: without FUSE_BN the image holds
    # the batch norm's Mul and AddV2; with it they fold into the filter and the bias, and
    # both images give TensorFlow's values
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    path, feed, expected = keras_models["biased_batch_norm"]
    counts = {}
    for fuse_bn in (False, True):
        config.FUSE_BN = fuse_bn
        got, commands = compile_and_run(npuc, tmp_path, path, feed, Emulator, expected.shape, output="Identity")
        np.testing.assert_allclose(got, expected, rtol=2e-2, atol=2e-2)
        counts[fuse_bn] = len(commands)
        types = {r["op_type_id"] for r in native_image.decode_records((tmp_path / "ops.bin").read_bytes())}
        from npu_compiler.d100.optype_table import OptypeTable
        assert (OptypeTable.get_op_type_id("Mul") in types) == (not fuse_bn), fuse_bn
    assert counts[True] < counts[False], counts


def pad_model(shape, paddings, then=None):
    """x * 2 padded by `paddings` with zeros, the model's output (`then` None) or read by a
    convolution `then(tf, padded, rng)` behind it."""
    def build(tf, rng):
        x = tf.placeholder(tf.float32, shape, name="x")
        if then is None:
            return x, tf.pad(x * 2.0, paddings, name="out")
        return x, then(tf, tf.pad(x * 2.0, paddings, name="p"), rng)
    return build


def depthwise_nchw(shape, kernel, strides, padding, dilations=(1, 1, 1, 1)):
    """A channel-first native depthwise convolution, checked against its channel-last twin."""
    def build(tf, rng):
        x = tf.placeholder(tf.float32, shape, name="x")
        w = weights(rng, *kernel)
        tf.nn.depthwise_conv2d_native(x, tf.constant(w, name="w"), strides, padding, data_format="NCHW",
                                      dilations=list(dilations), name="out")
        last = lambda v: [v[0], v[2], v[3], v[1]]
        return x, lambda tf, y: tf.transpose(tf.nn.depthwise_conv2d(
            tf.transpose(y, [0, 2, 3, 1]), w, last(strides), padding, rate=last(dilations)[1:3]), [0, 3, 1, 2])
    return build


# Forms whose result reads a zero border the copies around it do not write: a Pad in the
# output area gets one fill ahead of its copies; a border in the common area (a Pad read
# further on, a convolution's padded input) is loaded as zeros and costs no command.
BORDERS = {
    "pad_output_1d": (pad_model([6], [[2, 1]]), 1),
    "pad_output_2d": (pad_model([4, 5], [[1, 0], [0, 2]]), 1),
    "pad_output_3d": (pad_model([1, 4, 6], [[0, 0], [1, 1], [0, 2]]), 1),
    "pad_output_nchw": (pad_model([1, 2, 3, 4], [[0, 0], [0, 0], [2, 1], [1, 0]]), 1),
    "pad_output_nhwc": (pad_model([1, 3, 4, 2], [[0, 0], [1, 1], [1, 2], [0, 0]]), 1),
    "pad_read_by_a_convolution": (pad_model([1, 1, 5, 5], [[0, 0], [0, 0], [1, 0], [0, 2]], lambda tf, p, rng: (
        lambda w: (tf.nn.conv2d(p, tf.constant(w, name="w"), [1, 1, 1, 1], "VALID", data_format="NCHW", name="out"),
                   w)[0])(weights(rng, 3, 3, 1, 2))), 0),
    # SAME padding of 1/1 rows and 0/1 columns, one input channel
    "same_conv_asymmetric": (conv_model([1, 7, 6, 1], [3, 3, 1, 1], [1, 2, 2, 1], "SAME"), 0),
    "same_conv_nchw_even_kernel": (conv_model([1, 2, 6, 5], [2, 2, 2, 3], [1, 1, 1, 1], "SAME", "NCHW"), 0),
    "same_depthwise_asymmetric": (depthwise_nchw([1, 2, 6, 5], [2, 2, 2, 1], [1, 1, 2, 2], "SAME"), 0),
    "same_depthwise_dilated": (depthwise_nchw([1, 3, 7, 8], [3, 3, 3, 1], [1, 1, 1, 1], "SAME", (1, 1, 2, 3)), 0),
}


@pytest.mark.parametrize("case", sorted(BORDERS))
def test_a_zero_border_is_written_by_the_image(npuc, tmp_path, tf, config, Emulator, case):
    build, fills = BORDERS[case]
    if case == "pad_read_by_a_convolution":
        def build(tf, rng, inner=build):  # the reference computes the channel-first convolution channel last
            x, out = inner(tf, rng)
            (w,) = [op for op in x.graph.get_operations() if op.name == "w"]
            kernel = tf.make_ndarray(w.get_attr("value"))
            return x, lambda tf, y: tf.transpose(tf.nn.conv2d(tf.transpose(tf.pad(
                y * 2.0, [[0, 0], [0, 0], [1, 0], [0, 2]]), [0, 2, 3, 1]), kernel, [1, 1, 1, 1], "VALID"), [0, 3, 1, 2])
    graph_def, feed, expected = frozen(tf, build)
    got, commands = compile_and_run(npuc, tmp_path, graph_def, feed, Emulator, expected.shape)
    # the Mul's constant travels by a broadcast of its own, into the common area
    assert sum(c["kind"] == "BROADCAST" and c["fields"]["destination"]["addr_type"] == CPU_OUT
               for c in commands) == fills
    np.testing.assert_allclose(got, expected, rtol=2e-2, atol=2e-2)


def test_a_dense_layer_of_16384_inputs_runs_to_tensorflows_result(npuc, tmp_path, tf, config, Emulator):
    """Keras's Dense behind the flatten of 32 x 32 x 16: the first generation's product
    reads its 16,384 inputs in one command (the later targets refuse it naming the layer)."""
    def build(tf, rng):
        x = tf.placeholder(tf.float32, [1, 32, 32, 16], name="x")
        flat = tf.reshape(x, [1, 16384], name="flat")
        return x, tf.matmul(flat, tf.constant(weights(rng, 16384, 10) * 0.05, name="w"), name="out")

    graph_def, feed, expected = frozen(tf, build)
    got, commands = compile_and_run(npuc, tmp_path, graph_def, feed, Emulator, expected.shape)
    assert [c["kind"] for c in commands if c["kind"] != "FIRMWARE"] == ["MATMUL"]
    np.testing.assert_allclose(got, expected, rtol=2e-2, atol=2e-2)
