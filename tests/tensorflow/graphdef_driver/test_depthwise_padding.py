"""Depthwise convolutions with SAME padding: the load path rewrites each into a Pad of
TensorFlow's SAME zeros followed by the convolution with VALID padding. The rewritten
graph gives TensorFlow's result for the original, and the model compiles."""
import numpy as np
import pytest

from npu_compiler.platform.graphdef_proto import tensorflow_graph_def


def depthwise_model(height, width, channels, multiplier, kernel, stride, declared=None, data_format="NHWC"):
    """x -> SAME depthwise convolution "dw" -> bias add -> ReLU6 "out"."""
    rng = np.random.default_rng(height * 100 + width * 10 + stride)
    w = rng.standard_normal((kernel, kernel, channels, multiplier)).astype(np.float32)
    b = rng.standard_normal(channels * multiplier).astype(np.float32)
    strides = [1, stride, stride, 1] if data_format == "NHWC" else [1, 1, stride, stride]

    def build(tf):
        shape = declared or ([1, height, width, channels] if data_format == "NHWC" else [1, channels, height, width])
        x = tf.placeholder(tf.float32, shape, name="x")
        y = tf.nn.depthwise_conv2d_native(x, tf.constant(w, name="w"), strides, "SAME", data_format=data_format,
                                          name="dw")
        tf.nn.relu6(tf.nn.bias_add(y, tf.constant(b), data_format=data_format), name="out")
    return build


def run(tf, graph_def, x):
    graph = tf.Graph()
    with graph.as_default():
        tf.import_graph_def(tensorflow_graph_def(graph_def), name="")
    with tf.Session(graph=graph) as sess:
        return sess.run("out:0", {"x:0": x})


def tf_same_pads(size, kernel, stride):
    out = -(-size // stride)
    total = max((out - 1) * stride + kernel - size, 0)
    return [total // 2, total - total // 2]


@pytest.mark.parametrize("height, width, channels, multiplier, kernel, stride", [
    (8, 8, 3, 1, 3, 1),     # even size, stride 1
    (7, 9, 3, 4, 3, 1),     # odd sizes, multiplier 4
    (8, 8, 1, 4, 3, 1),     # one channel: no transpose in front of the depthwise command
    (6, 6, 2, 1, 5, 1),     # two zeros on each side
    (7, 7, 4, 1, 3, 2),     # odd size, stride 2: one zero on each side
    (8, 8, 2, 4, 3, 2),     # even size, stride 2: the only zero goes after
    (9, 6, 2, 1, 5, 3),     # stride 3, unequal sides
    (6, 6, 2, 1, 1, 1),     # a 1x1 window needs no zeros: VALID, no Pad
    (8, 8, 2, 4, 1, 2),
])
def test_same_depthwise_becomes_pad_and_valid(tf, write_graph, compile_settings, driver_module,
                                              height, width, channels, multiplier, kernel, stride):
    path = write_graph(depthwise_model(height, width, channels, multiplier, kernel, stride))
    compile_settings(path, {"x": [1, height, width, channels]}, ["out"])
    driver = driver_module.CompileDriver()
    driver.process_ops()

    rewritten = driver.graph_def
    depthwise = [n for n in rewritten.node if n.op == "DepthwiseConv2dNative"]
    assert [n.attr["padding"].s for n in depthwise] == [b"VALID"]
    pads = tf_same_pads(height, kernel, stride) + tf_same_pads(width, kernel, stride)
    pad_nodes = [n for n in rewritten.node if n.op == "Pad"]
    assert len(pad_nodes) == (1 if any(pads) else 0)
    if pad_nodes:
        assert depthwise[0].input[0] == pad_nodes[0].name

    original = tf.GraphDef()
    original.ParseFromString(path.read_bytes())
    x = np.random.default_rng(7).standard_normal((1, height, width, channels)).astype(np.float32)
    want = run(tf, original, x)
    np.testing.assert_allclose(run(tf, rewritten, x), want, rtol=1e-5, atol=1e-5)

    # the compiled operators: the padded tensor, then an unpadded convolution with
    # TensorFlow's output shape
    ops = {op.type: op for op in driver._ops}
    if any(pads):
        assert ops["Pad"].shape == [1, height + pads[0] + pads[1], width + pads[2] + pads[3], channels]
    dw = next(op for op in driver._ops if op.type.startswith("Depthwise"))
    assert (dw._pad_top, dw._pad_bottom, dw._pad_left, dw._pad_right) == (0, 0, 0, 0)
    assert dw.shape == list(want.shape) and len(dw.cmd) > 0


def test_input_shape_given_only_by_the_settings(tf, write_graph, compile_settings, driver_module):
    """The zeros of a strided window depend on the input's size: an input whose
    Placeholder leaves height and width open takes them from INPUT_OPS."""
    path = write_graph(depthwise_model(8, 8, 2, 1, 3, 2, declared=[1, None, None, 2]))
    compile_settings(path, {"x": [1, 8, 8, 2]}, ["out"])
    driver = driver_module.CompileDriver()
    driver.process_ops()
    pad = next(n for n in driver.graph_def.node if n.op == "Pad")
    paddings = next(n for n in driver.graph_def.node if n.name == pad.input[1])
    assert tf.make_ndarray(paddings.attr["value"].tensor).tolist() == [[0, 0], [0, 1], [0, 1], [0, 0]]
    assert next(op for op in driver._ops if op.type.startswith("Depthwise")).shape == [1, 4, 4, 2]


def test_channels_first_stays_and_is_refused_by_the_operator(write_graph, compile_settings, driver_module):
    path = write_graph(depthwise_model(8, 8, 2, 1, 3, 1, data_format="NCHW"))
    compile_settings(path, {"x": [1, 2, 8, 8]}, ["out"])
    with pytest.raises(AssertionError, match="dw DepthwiseConv2dNative data format must be NHWC"):
        driver_module.CompileDriver().process_ops()
