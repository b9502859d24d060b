"""`npuc --target d100` end to end on softmax heads: the NPU chain (the exponentials' fit,
the row sums, the divisions the first MCU step patches) and the MCU form decoded from the
image and run on the emulator against TensorFlow's softmax (the NPU chain under NRE, the
MCU form under both variants; under MPW with ACT_FUNC_USE_NPU the softmax written out, its
row maximum taken out first, on the NPU); Keras
models with softmax and reduction heads (an MLP, a ResNet50-like net, a MobileNet-v1-shaped
channel-first net) against TensorFlow's values, and Keras's own MobileNets refused at their
channel-last depthwise convolutions."""
import importlib.util
import os

import numpy as np
import pytest


def helpers(name):
    # the image and emulator helpers of another model test, loaded by file
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
    found = importlib.util.spec_from_file_location(name[:-3], path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


HELPERS = helpers("test_d100_data_movement.py")
def softmax(x):
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def softmax_graph(shape):
    def build(tf):
        x = tf.placeholder(tf.float32, shape, name="x")
        tf.identity(tf.nn.softmax(x, name="s"), name="out")
    return build


# the NPU form under MPW is refused (test_the_four_settings_... below)
@pytest.mark.parametrize("nre, on_npu", [(True, True), (True, False), (False, False)])
def test_a_softmax_runs_as_tensorflow_computes_it(npuc, tmp_path, write_graph, config, nre, on_npu):
    config.ACT_FUNC_USE_NPU = on_npu
    shape = [2, 3, 10]
    model = write_graph(tmp_path / "s.pb", softmax_graph(shape))
    commands, records, data = HELPERS.compile_model(npuc, tmp_path, model, shape, ["out"], nre)
    kinds = [c["kind"] for c in commands if c["kind"] != "FIRMWARE"]
    if on_npu:  # the row maxima and each row less its maximum, then the chain (e^(x/4) squared twice)
        assert kinds == (["ONE_MAX"] * 6 + ["MCU"] + ["SUBSCALAR"] * 6 + ["MACLAURIN", "MUL", "MUL"] + ["SUMALL"] * 6 +
                         ["MCU"] +
                         ["DIVSCALAR"] * 6 + ["MCU"])
    else:
        assert kinds == ["MCU"]
    x = np.random.RandomState(5).uniform(-3, 3, shape).astype(np.float16).astype(np.float32)
    # the result lies in the output area, where a device runtime reads it
    read, shapes = HELPERS.run_emulated(commands, records, data, x)
    assert shapes == [tuple(shape)]
    np.testing.assert_allclose(read(tuple(shape)), softmax(x), rtol=2e-2, atol=2e-3)


# rows whose exponentials alone leave fp16's range or the fit's span: the maximum subtracted
# first keeps every one within both
ROWS = np.concatenate([np.array([[10.5, 10.5, 0, 0], [20, 15, 0, -10], [-11, -11, -11, -20], [12, 0, 0, 0]]),
                       np.random.RandomState(9).uniform(-30, 30, [6, 4])]).astype(np.float16).astype(np.float32)


def test_npu_softmax_of_large_and_small_logits_is_tensorflows(npuc, tmp_path, write_graph, config, tf):
    config.ACT_FUNC_USE_NPU, nre = True, True
    model = write_graph(tmp_path / "s.pb", softmax_graph(list(ROWS.shape)))
    commands, records, data = HELPERS.compile_model(npuc, tmp_path, model, ROWS.shape, ["out"], nre)
    read, _ = HELPERS.run_emulated(commands, records, data, ROWS)
    with tf.Session(graph=tf.Graph()) as session:
        want = session.run(tf.nn.softmax(tf.constant(ROWS)))
    got = read(ROWS.shape)
    assert np.isfinite(got).all()
    # the fit of e^x over [-10.35, 0] (or [-6, 0]) and fp16 sums and divisions
    np.testing.assert_allclose(got, want, rtol=2e-2, atol=3e-3)


def softmax_of_a_row(tf):
    x = tf.placeholder(tf.float32, [10], name="x")
    tf.identity(tf.nn.softmax(x, name="s"), name="out")


def softmax_of_a_last_axis(tf):
    x = tf.placeholder(tf.float32, [1, 4, 6], name="x")
    tf.identity(tf.nn.softmax(x, name="s"), name="out")


WEIGHTS = np.random.RandomState(3).uniform(-1, 1, [6, 3]).astype(np.float16).astype(np.float32)


def softmax_into_a_matmul(tf):
    x = tf.placeholder(tf.float32, [2, 6], name="x")
    tf.identity(tf.matmul(tf.nn.softmax(x, name="s"), tf.constant(WEIGHTS), name="m"), name="out")


# The row-maximum shift of the NPU form is a scalar subtraction, a command of the NRE native
# library alone, and the MCU fills the maxima into no other command: under MPW the load
# writes the Softmax out with its row maximum taken out first, whose steps the MPW library
# writes on the NPU.
@pytest.mark.parametrize("nre, on_npu", [(True, True), (True, False), (False, True), (False, False)],
                         ids=["NRE-npu", "NRE-mcu", "MPW-npu", "MPW-mcu"])
@pytest.mark.parametrize("build, shape, out_shape", [
    (softmax_of_a_row, [10], [10]),
    (softmax_of_a_last_axis, [1, 4, 6], [1, 4, 6]),
    (softmax_into_a_matmul, [2, 6], [2, 3]),
], ids=["row", "last-axis", "into-matmul"])
def test_the_four_settings_give_tensorflows_softmax(npuc, tmp_path, write_graph, config, tf, build,
                                                                   shape, out_shape, nre, on_npu):
    config.NRE, config.ACT_FUNC_USE_NPU = nre, on_npu
    model = write_graph(tmp_path / "s.pb", build)
    commands, records, data = HELPERS.compile_model(npuc, tmp_path, model, shape, ["out"], nre)
    kinds = [c["kind"] for c in commands]
    assert ({"ONE_MAX", "SUBSCALAR", "MACLAURIN", "SUMALL", "DIVSCALAR"} <= set(kinds)) == (on_npu and nre), kinds
    # under MPW on the NPU the softmax is loaded written out, its row maximum taken out first:
    # the exponentials' fit on the NPU
    assert ("MACLAURIN" in kinds) == on_npu, kinds
    x = np.random.RandomState(11).uniform(-8, 8, shape).astype(np.float16).astype(np.float32)
    read, _ = HELPERS.run_emulated(commands, records, data, x)
    with tf.Session(graph=tf.Graph()) as session:
        placeholder = tf.placeholder(tf.float32, shape)
        want = tf.nn.softmax(placeholder)
        if build is softmax_into_a_matmul:
            want = tf.matmul(want, tf.constant(WEIGHTS))
        want = session.run(want, {placeholder: x})
    np.testing.assert_allclose(read(tuple(out_shape)), want, rtol=2e-2, atol=3e-3)


def test_a_softmax_named_as_the_output_writes_the_output_area(npuc, tmp_path, write_graph, config, Emulator):
    # the expansions hand the output's mark along the chain to its last step, an alias of
    # the divisions, which then write into the output area
    config.ACT_FUNC_USE_NPU = True
    model = write_graph(tmp_path / "s.pb", softmax_graph([4, 5]))
    commands, records, data = HELPERS.compile_model(npuc, tmp_path, model, [4, 5], ["s"], True)
    from npu_compiler.d100.ops import OptypeTable
    division = [r for r in records if r["op_type_id"] == OptypeTable.get_op_type_id("Softmax_3")]
    assert len(division) == 1 and division[0]["addr_type"] == HELPERS.OUTPUTS
    emulator = Emulator({t: 1 << 14 for t in (HELPERS.COMMON, HELPERS.INPUTS, HELPERS.OUTPUTS)})
    emulator.attach_records(records, {v: k for k, v in OptypeTable.OPS_MAP.items()})
    x = np.random.RandomState(6).uniform(-3, 3, [4, 5]).astype(np.float16).astype(np.float32)
    (placeholder,) = [r for r in records if r["addr_type"] == HELPERS.INPUTS]
    emulator.load(HELPERS.INPUTS, placeholder["output_addr"], x)
    emulator.run_from(commands, commands[0]["offset"])
    got = emulator.read(HELPERS.OUTPUTS, division[0]["output_addr"], 20).reshape(4, 5)
    np.testing.assert_allclose(got, softmax(x), rtol=2e-2, atol=2e-3)


# Keras models with a softmax head, frozen as TensorFlow 2 freezes them (tf.function and
# convert_variables_to_constants_v2, random weights), in an interpreter of its own: the
# compiler's modules put TensorFlow in graph mode, and Keras builds and freezes eagerly.
# The channel-first MobileNet-shaped layer's value is computed through its channel-last
# twin, since TensorFlow's CPU kernels run no channel-first depthwise convolution.
KERAS = """
import sys
import numpy as np
import keras
import tensorflow as tf
from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2

keras.utils.set_random_seed(7)
L = keras.layers
to_nhwc, to_nchw = [0, 2, 3, 1], [0, 3, 1, 2]


def mlp():
    x = keras.Input(shape=(20,), batch_size=2, name="x")
    y = L.Dense(32, activation="relu")(x)
    return keras.Model(x, L.Dense(10, activation="softmax")(y)), None


def conv_bn(y, filters, kernel, strides=1, relu=True):
    y = L.BatchNormalization()(L.Conv2D(filters, kernel, strides=strides, padding="same")(y))
    return L.ReLU()(y) if relu else y


def resnet_like():
    # ResNet50's stem and blocks, small: a 7x7 stride-2 convolution behind ZeroPadding2D,
    # BatchNormalization, ReLU, max pooling, an identity block and a projection block, then
    # the global average (Mean) and a Dense softmax
    x = keras.Input(shape=(32, 32, 3), batch_size=1, name="x")
    y = L.ZeroPadding2D(3)(x)
    y = L.ReLU()(L.BatchNormalization()(L.Conv2D(8, 7, strides=2)(y)))
    y = L.MaxPooling2D(3, strides=2)(L.ZeroPadding2D(1)(y))
    z = conv_bn(conv_bn(y, 8, 3), 8, 3, relu=False)
    y = L.ReLU()(L.Add()([y, z]))
    z = conv_bn(conv_bn(y, 12, 3, strides=2), 12, 3, relu=False)
    shortcut = L.BatchNormalization()(L.Conv2D(12, 1, strides=2)(y))
    y = L.ReLU()(L.Add()([shortcut, z]))
    y = L.GlobalAveragePooling2D()(y)
    return keras.Model(x, L.Dense(5, activation="softmax")(y)), None


class Heads(L.Layer):
    def __init__(self, reduce):
        super().__init__()
        self.reduce = reduce

    def call(self, x):
        return self.reduce(x, axis=-1)


def sum_head():
    x = keras.Input(shape=(3, 6), batch_size=2, name="x")
    return keras.Model(x, Heads(tf.reduce_sum)(L.Dense(8)(x))), None


def max_head():
    x = keras.Input(shape=(3, 6), batch_size=2, name="x")
    return keras.Model(x, Heads(tf.reduce_max)(L.Dense(8)(x))), None


class MobileNetShaped(L.Layer):
    # MobileNet v1's layers on NCHW data: a strided convolution, depthwise and pointwise
    # convolutions, each behind ReLU6, a global average pooling and a Dense softmax
    def __init__(self, frozen=True):
        super().__init__()
        self.frozen = frozen

    def build(self, shape):
        w = lambda *s: self.add_weight(shape=s, initializer="glorot_uniform")
        self.stem = w(3, 3, shape[1], 8)
        self.dw1, self.pw1 = w(3, 3, 8, 1), w(1, 1, 8, 16)
        self.dw2, self.pw2 = w(3, 3, 16, 1), w(1, 1, 16, 16)
        self.dense, self.bias = w(16, 10), self.add_weight(shape=(10,), initializer="random_normal")

    def call(self, x):
        c = "NCHW" if self.frozen else "NHWC"
        y = x if self.frozen else tf.transpose(x, to_nhwc)
        pad = [[0, 0], [0, 0], [1, 1], [1, 1]] if self.frozen else [[0, 0], [1, 1], [1, 1], [0, 0]]
        one, two = ([1, 1, 1, 1], [1, 1, 2, 2]) if self.frozen else ([1, 1, 1, 1], [1, 2, 2, 1])
        y = tf.nn.relu6(tf.nn.conv2d(tf.pad(y, pad), self.stem, two, "VALID", data_format=c))
        y = tf.nn.relu6(tf.nn.depthwise_conv2d(tf.pad(y, pad), self.dw1, one, "VALID", data_format=c))
        y = tf.nn.relu6(tf.nn.conv2d(y, self.pw1, one, "VALID", data_format=c))
        y = tf.nn.relu6(tf.nn.depthwise_conv2d(tf.pad(y, pad), self.dw2, two, "VALID", data_format=c))
        y = tf.nn.relu6(tf.nn.conv2d(y, self.pw2, one, "VALID", data_format=c))
        size = y.shape[2:] if self.frozen else y.shape[1:3]
        y = tf.reshape(tf.nn.avg_pool2d(y, list(size), 1, "VALID", data_format=c), [x.shape[0], 16])
        return tf.nn.softmax(tf.matmul(y, self.dense) + self.bias)


def mobilenet_shaped():
    x = keras.Input(shape=(3, 16, 16), batch_size=1, name="x")
    layer = MobileNetShaped()
    model = keras.Model(x, layer(x))
    twin = MobileNetShaped(frozen=False)
    twin.build(x.shape)
    twin.set_weights(layer.get_weights())
    return model, twin


def keras_mobilenet():
    return keras.applications.MobileNet(input_shape=(32, 32, 3), weights=None, classes=4), None


def keras_mobilenet_v2():
    return keras.applications.MobileNetV2(input_shape=(32, 32, 3), weights=None, classes=4), None


for name in sys.argv[1:]:
    model, twin = globals()[name]()
    for w in model.weights:  # batch norms with statistics of their own
        if any(k in w.path for k in ("moving", "gamma", "beta")):
            w.assign(np.random.RandomState(1).uniform(0.5, 1.5, w.shape).astype(np.float32))
    shape = [model.inputs[0].shape[0] or 1] + list(model.inputs[0].shape[1:])
    signature = tf.TensorSpec(shape, tf.float32, name="x")
    frozen = convert_variables_to_constants_v2(tf.function(lambda t: model(t)).get_concrete_function(signature))
    open(name + ".pb", "wb").write(frozen.graph.as_graph_def().SerializeToString())
    data = np.random.RandomState(0).uniform(-1, 1, shape).astype(np.float32)
    np.savez(name + ".npz", x=data, y=np.asarray((twin or model)(data)))
"""

KERAS_MODELS = ["mlp", "resnet_like", "sum_head", "max_head", "mobilenet_shaped", "keras_mobilenet",
                "keras_mobilenet_v2"]


@pytest.fixture(scope="module")
def keras_models(tmp_path_factory):
    """{name: (frozen model path, input, TensorFlow's output)} of the models above."""
    return HELPERS.frozen_models(tmp_path_factory.mktemp("keras"), KERAS, KERAS_MODELS)


CONV_MODELS = helpers("test_d100_conv_models.py")


@pytest.mark.parametrize("nre, on_npu", [(True, True), (False, True), (True, False), (False, False)])
@pytest.mark.parametrize("name, kinds", [
    ("mlp", {"MATMUL", "MACLAURIN"}),
    # the stem's padded 7x7 stride-2 convolution, batch norms as multiplications and
    # additions, the max pooling, the blocks' additions, the global average as a mean
    ("resnet_like", {"CONV2D", "MUL", "ADD", "POOL", "MEAN", "MATMUL"}),
    ("sum_head", {"MATMUL", "SUM"}),
    ("max_head", {"MATMUL", "MAX"}),
    # the channel-first convolutions, depthwise and pointwise, and the pooling
    ("mobilenet_shaped", {"CONV2D", "DEPTHWISE_CONV2D", "POOL", "MATMUL"})])
def test_keras_models_give_tensorflows_values(npuc, tmp_path, config, Emulator, keras_models, name, kinds, nre,
                                              on_npu):
    config.NRE, config.ACT_FUNC_USE_NPU = nre, on_npu
    path, feed, expected = keras_models[name]
    got, commands = CONV_MODELS.compile_and_run(npuc, tmp_path, path, feed, Emulator, expected.shape,
                                                output="Identity")
    seen = [c["kind"] for c in commands]
    assert kinds <= set(seen), seen
    if name in ("mlp", "resnet_like", "mobilenet_shaped"):
        # the softmax: the chain of row sums and divisions on the NPU (under MPW written out,
        # its row maximum taken out first), else one MCU command
        from npu_compiler.d100.ops import OptypeTable
        names = {v: k for k, v in OptypeTable.OPS_MAP.items()}
        mcu = [names[c["fields"]["op_type_id"]] for c in commands if c["kind"] == "MCU"]
        chain = "Softmax_2" in mcu and "Softmax_4" in mcu and "SUMALL" in seen and "DIVSCALAR" in seen
        assert chain == (on_npu and nre)
        assert ("Softmax" in mcu) == (not on_npu)
        np.testing.assert_allclose(got.sum(axis=-1), 1.0, atol=2e-2)
    np.testing.assert_allclose(got, expected, rtol=3e-2, atol=2e-2)


@pytest.mark.parametrize("name", ["keras_mobilenet", "keras_mobilenet_v2"])
def test_kerass_own_mobilenets_are_refused_naming_every_channel_last_depthwise_node(npuc, tmp_path, keras_models, name):
    # Keras writes its depthwise convolutions channel-last, which the NPU's depthwise command
    # does not take: one compile names each of them, in the graph's order, though the shape
    # sweeps stop at the first (every later one reads what it computes)
    from tensorflow.core.framework import graph_pb2
    path, _, _ = keras_models[name]
    with open(path, "rb") as f:
        depthwise = [n.name for n in graph_pb2.GraphDef.FromString(f.read()).node if n.op == "DepthwiseConv2dNative"]
    assert len(depthwise) > 1
    status, lines = npuc("--model", path, "--input", "x=1,32,32,3", "--output", "Identity", "--target", "d100",
                         "-o", "m.c")
    assert status == 1
    assert [line for line in lines if line.startswith("[")] == [
        "[ERROR] %s DepthwiseConv2dNative data format must be NCHW: its attribute data_format is \"NHWC\", where the NPU computes \"NCHW\" alone" % name for name in depthwise]
