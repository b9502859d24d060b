"""Dilated convolutions as TensorFlow writes them with space-to-batch (SpaceToBatchND ->
VALID convolution -> BatchToSpaceND): the load path puts one convolution dilated by the
block in the chain's place where the chain's paddings and crops give TensorFlow's SAME or
VALID result. The rewritten graph gives TensorFlow's result for the original and the
model compiles; any other chain stays and is refused as before."""
import numpy as np
import pytest

from npu_compiler.platform.graphdef_proto import tensorflow_graph_def


def dilated_model(height, width, channels, kernel, rate, padding, batch=1, depthwise=False):
    """x -> tf.nn.convolution (or depthwise_conv2d) with a dilation rate -> bias add ->
    ReLU "out"; TensorFlow writes the convolution as a space-to-batch chain."""
    rng = np.random.default_rng(height * 100 + width * 10 + kernel)
    w = rng.standard_normal((kernel, kernel, channels, 1 if depthwise else 5)).astype(np.float32)
    b = rng.standard_normal(channels if depthwise else 5).astype(np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, [batch, height, width, channels], name="x")
        if depthwise:
            y = tf.nn.depthwise_conv2d(x, tf.constant(w, name="w"), [1, 1, 1, 1], padding, rate=list(rate))
        else:
            y = tf.nn.convolution(x, tf.constant(w, name="w"), padding, dilation_rate=list(rate))
        tf.nn.relu(tf.nn.bias_add(y, tf.constant(b)), name="out")
    return build


def hand_chain(paddings, crops, kernel=3, block=(2, 2), conv_stride=1, second_reader=False):
    """A space-to-batch chain with the given paddings and crops, written node by node."""
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 12, 12, 2], name="x")
        s2b = tf.space_to_batch_nd(x, list(block), paddings, name="s2b")
        conv = tf.nn.conv2d(s2b, tf.constant(np.ones((kernel, kernel, 2, 3), np.float32), name="w"),
                            [1, conv_stride, conv_stride, 1], "VALID", name="conv")
        tf.identity(tf.batch_to_space_nd(conv, list(block), crops, name="b2s"), name="out")
        if second_reader:
            tf.identity(s2b, name="other")
    return build


def run(tf, graph_def, x, output="out"):
    graph = tf.Graph()
    with graph.as_default():
        tf.import_graph_def(tensorflow_graph_def(graph_def), name="")
    with tf.Session(graph=graph) as sess:
        return sess.run(output + ":0", {"x:0": x})


def load(tf, path):
    graph_def = tf.GraphDef()
    graph_def.ParseFromString(path.read_bytes())
    return graph_def


def chain_of(graph_def):
    """The BatchToSpaceND's name and the chain's paddings and crops, read from the graph."""
    import tensorflow as tf
    by_name = {n.name: n for n in graph_def.node}
    b2s = next(n for n in graph_def.node if n.op == "BatchToSpaceND")
    s2b = next(n for n in graph_def.node if n.op == "SpaceToBatchND")
    value = lambda name: tf.make_ndarray(by_name[name].attr["value"].tensor).tolist()
    return b2s.name, value(s2b.input[2]), value(b2s.input[2])


@pytest.mark.parametrize("height, width, channels, kernel, rate, padding, batch", [
    (13, 11, 3, 3, (2, 2), "SAME", 1),    # odd sizes: the chain pads [2, 3] and crops [0, 1]
    (13, 11, 3, 3, (2, 2), "VALID", 1),
    (16, 16, 4, 3, (2, 2), "SAME", 1),    # even sizes: no crops
    (16, 12, 2, 3, (3, 3), "SAME", 1),
    (17, 15, 2, 3, (2, 3), "VALID", 1),   # unequal rates
    (12, 14, 3, 3, (3, 2), "SAME", 1),
    (15, 15, 2, 5, (2, 2), "SAME", 1),    # a 5-tap window: four zeros each side
    (9, 9, 2, 1, (2, 2), "SAME", 1),      # a 1x1 window: the chain is a plain convolution
    (10, 9, 3, 3, (2, 2), "SAME", 2),     # two batch items
])
def test_space_to_batch_chain_becomes_one_dilated_convolution(tf, write_graph, compile_settings, driver_module,
                                                             height, width, channels, kernel, rate, padding, batch):
    path = write_graph(dilated_model(height, width, channels, kernel, rate, padding, batch))
    original = load(tf, path)
    b2s_name, _, _ = chain_of(original)
    compile_settings(path, {"x": [batch, height, width, channels]}, ["out"])
    driver = driver_module.CompileDriver()
    driver.process_ops()

    rewritten = driver.graph_def
    assert not {"SpaceToBatchND", "BatchToSpaceND"} & {n.op for n in rewritten.node}
    conv = [n for n in rewritten.node if n.op == "Conv2D"]
    assert [n.name for n in conv] == [b2s_name]
    assert list(conv[0].attr["dilations"].list.i) == [1, rate[0], rate[1], 1]
    # a window of one element takes no zeros either way
    assert conv[0].attr["padding"].s == (b"VALID" if kernel == 1 else padding.encode())
    assert conv[0].input[0] == "x"
    # the chain's constants went with it
    assert not any("SpaceToBatchND" in n.name or "BatchToSpaceND/" in n.name for n in rewritten.node)

    x = np.random.default_rng(3).standard_normal((batch, height, width, channels)).astype(np.float32)
    want = run(tf, original, x)
    np.testing.assert_allclose(run(tf, rewritten, x), want, rtol=1e-5, atol=1e-5)

    compiled = next(op for op in driver._ops if op.type.startswith("Conv2D"))
    assert list(compiled._dilations) == [1, rate[0], rate[1], 1]
    assert compiled.shape == list(want.shape) and len(compiled.cmd) > 0


@pytest.mark.parametrize("paddings, crops, conv_stride, second_reader, why", [
    ([[1, 1], [1, 1]], [[0, 0], [0, 0]], 1, False, "one zero each side: neither SAME (two) nor VALID"),
    ([[2, 2], [2, 2]], [[0, 0], [0, 0]], 2, False, "a strided convolution inside the chain"),
    ([[2, 2], [0, 0]], [[0, 0], [0, 0]], 1, False, "SAME on one axis, VALID on the other"),
    ([[2, 2], [2, 2]], [[0, 0], [0, 0]], 1, True, "the SpaceToBatchND has a second reader"),
])
def test_other_chains_stay_and_are_refused(tf, write_graph, compile_settings, driver_module, paddings, crops,
                                           conv_stride, second_reader, why):
    path = write_graph(hand_chain(paddings, crops, conv_stride=conv_stride, second_reader=second_reader))
    compile_settings(path, {"x": [1, 12, 12, 2]}, ["out"] + (["other"] if second_reader else []))
    driver = driver_module.CompileDriver()
    with pytest.raises(NotImplementedError, match=r"^\[ERROR\] \S+ SpaceToBatchND not supported"):
        driver.process_ops()
    assert sum(n.op == "SpaceToBatchND" for n in driver.graph_def.node) == 1, why
    assert [n.attr["dilations"].list.i for n in driver.graph_def.node if n.op == "Conv2D"] in ([[]], [[1, 1, 1, 1]])


def test_hand_written_same_and_valid_chains_rewrite(tf, write_graph, compile_settings, driver_module):
    """A chain written node by node whose paddings minus crops are SAME's zeros on both
    axes takes the rewrite as TensorFlow's own does."""
    path = write_graph(hand_chain([[3, 3], [3, 3]], [[1, 1], [1, 1]]))
    compile_settings(path, {"x": [1, 12, 12, 2]}, ["out"])
    driver = driver_module.CompileDriver()
    driver.process_ops()
    conv = next(n for n in driver.graph_def.node if n.op == "Conv2D")
    assert conv.name == "b2s" and conv.attr["padding"].s == b"SAME"
    x = np.random.default_rng(5).standard_normal((1, 12, 12, 2)).astype(np.float32)
    np.testing.assert_allclose(run(tf, driver.graph_def, x), run(tf, load(tf, path), x), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("padding", ["SAME", "VALID"])
def test_dilated_depthwise_is_refused_naming_the_node(tf, write_graph, compile_settings, driver_module, padding):
    """The depthwise command has no dilation: the chain's depthwise convolution is refused
    by its own name, not by the BatchToSpaceND's that the rewrite would give it, nor by the
    bias add and ReLU it would fuse with."""
    path = write_graph(dilated_model(13, 11, 3, 3, (2, 2), padding, depthwise=True))
    depthwise = next(n.name for n in load(tf, path).node if n.op == "DepthwiseConv2dNative")
    compile_settings(path, {"x": [1, 13, 11, 3]}, ["out"])
    driver = driver_module.CompileDriver()
    with pytest.raises(AssertionError) as refused:
        driver.process_ops()
    assert str(refused.value) == "[ERROR] %s DepthwiseConv2d dilation is not supported" % depthwise


@pytest.mark.parametrize("target", ["v120", "d180"])
@pytest.mark.parametrize("form", ["space_to_batch", "native"])
def test_dilated_depthwise_is_refused_from_the_command_line(tf, write_graph, npuc, tmp_path, target, form):
    """Either form of a dilated depthwise convolution, on either target: one "[ERROR] "
    line naming the convolution, and no image."""
    w = np.ones((3, 3, 3, 1), np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, [1, 13, 11, 3], name="x")
        if form == "native":
            y = tf.nn.depthwise_conv2d_native(x, tf.constant(w), [1, 1, 1, 1], "SAME", dilations=[1, 2, 2, 1],
                                              name="dw")
        else:
            y = tf.nn.depthwise_conv2d(x, tf.constant(w), [1, 1, 1, 1], "SAME", rate=[2, 2], name="dw")
        tf.identity(y, name="out")
    path = write_graph(build)
    named = "dw" if form == "native" else next(n.name for n in load(tf, path).node if n.op == "DepthwiseConv2dNative")
    status, lines = npuc("--model", path, "--input", "x=1,13,11,3", "--output", "out", "-o", "model.bin",
                         "--target", target)
    assert status == 1
    # the native form's attribute is the graph's own: its line names it and its value
    given = ": its attribute dilations is [1, 2, 2, 1], where the NPU computes [1, 1, 1, 1] alone"
    assert [line for line in lines if line.startswith("[ERROR]")] == [
        "[ERROR] %s DepthwiseConv2d dilation is not supported%s" % (named, given if form == "native" else "")]
    assert not (tmp_path / "model.bin").exists()


@pytest.mark.parametrize("target", ["v120", "d180"])
@pytest.mark.parametrize("form", ["space_to_batch", "native"])
def test_dilated_convolution_of_one_channel_is_refused_naming_it(tf, write_graph, npuc, tmp_path, target, form):
    """A Conv2D over data of one channel without padding runs on the depthwise command,
    which has no dilation: dilated and followed by a bias add and a ReLU (as a Keras Conv2D
    writes it), it is refused in one line naming the convolution, not the bias add it would
    join."""
    w = np.ones((3, 3, 1, 2), np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, [1, 9, 8, 1], name="x")
        if form == "native":
            y = tf.nn.conv2d(x, tf.constant(w), 1, "VALID", dilations=[1, 2, 2, 1], name="conv")
        else:
            y = tf.nn.atrous_conv2d(x, tf.constant(w), 2, "VALID")
        tf.nn.relu(tf.nn.bias_add(y, tf.constant([0.5, -0.5]), name="bias"), name="out")
    path = write_graph(build)
    named = "conv" if form == "native" else chain_of(load(tf, path))[0]
    status, lines = npuc("--model", path, "--input", "x=1,9,8,1", "--output", "out", "-o", "model.bin",
                         "--target", target)
    assert status == 1
    assert [line for line in lines if line.startswith("[ERROR]")] == [
        "[ERROR] %s DepthwiseConv2d dilation is not supported" % named]
    assert not (tmp_path / "model.bin").exists()


def test_recorded_output_shapes_follow_the_chain(tf, tmp_path, compile_settings, driver_module):
    """A graph written with its output shapes: the convolution in the chain's place records
    the chain's output shape, not the batched convolution's."""
    graph = tf.Graph()
    with graph.as_default():
        dilated_model(13, 11, 3, 3, (2, 2), "SAME")(tf)
    path = tmp_path / "shapes.pb"
    path.write_bytes(graph.as_graph_def(add_shapes=True).SerializeToString())
    compile_settings(path, {"x": [1, 13, 11, 3]}, ["out"])
    driver = driver_module.CompileDriver()
    driver.process_ops()
    conv = next(n for n in driver.graph_def.node if n.op == "Conv2D")
    [shape] = conv.attr["_output_shapes"].list.shape
    assert [d.size for d in shape.dim] == [1, 13, 11, 5]
