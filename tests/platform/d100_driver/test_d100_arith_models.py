"""Element-wise arithmetic, the MCU's two-input operators and the fitted activations
compiled by `npuc --target d100`, their images run on the command emulator, against
TensorFlow's values: small graphs that reach each command form, the Add merge, and Keras
models frozen as TensorFlow 2 freezes them, under both library variants and both
settings of ACT_FUNC_USE_NPU."""
import importlib.util
import os

import numpy as np
import pytest

import d100_data_movement as HELPERS  # the image and emulator helpers (conftest.py)


def _conv_models():
    # the compile-and-emulate helpers of the convolution models' tests
    path = os.path.join(os.path.dirname(__file__), "test_d100_conv_models.py")
    found = importlib.util.spec_from_file_location("d100_conv_models", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


models = _conv_models()
compile_and_run, frozen = models.compile_and_run, models.frozen


def weights(rng, tf, *shape, low=-0.5, high=0.5):
    return tf.constant(rng.uniform(low, high, shape).astype(np.float32))


def graph(shape, body):
    """A model of input x of `shape` whose output "out" is `body(tf, rng, x)`."""
    def build(tf, rng):
        x = tf.placeholder(tf.float32, shape, name="x")
        return x, tf.identity(body(tf, rng, x), name="out")
    return build


def channel_first_conv_add(constant, second_reader=False):
    """A channel-first 3x3 convolution plus a constant of shape `constant` (and, with
    `second_reader`, the convolution read once more); the NHWC twin gives TensorFlow's value."""
    def build(tf, rng):
        k = rng.uniform(-0.5, 0.5, (3, 3, 4, 16)).astype(np.float32)
        c = rng.uniform(-0.5, 0.5, constant).astype(np.float32)

        def tail(conv):
            return conv + c + conv if second_reader else conv + c

        x = tf.placeholder(tf.float32, [1, 4, 6, 6], name="x")
        tf.identity(tail(tf.nn.conv2d(x, tf.constant(k), 1, "SAME", data_format="NCHW")), name="out")

        def twin(tf, x):
            nhwc = tf.nn.conv2d(tf.transpose(x, [0, 2, 3, 1]), tf.constant(k), 1, "SAME")
            return tail(tf.transpose(nhwc, [0, 3, 1, 2]))
        return x, twin
    return build


# name, model, the command kinds it must show, settings
CASES = [
    # a vector as long as the rows: one add per row
    ("row_vector", graph([4, 16], lambda tf, r, x: tf.nn.bias_add(tf.matmul(x, weights(r, tf, 16, 8)),
                                                                   weights(r, tf, 8))), {"ADD"}),
    # broadcast copies, then one command; the convolution form reading a copy
    ("broadcast_then_conv_form", graph([4, 16], lambda tf, r, x: x * weights(r, tf, 1, 16) - weights(r, tf, 4, 1)),
     {"BROADCAST", "MUL", "ARITH_BY_CONV"}),
    ("nchw_bias_add", graph([1, 16, 4, 4], lambda tf, r, x: tf.nn.bias_add(x * 2.0, weights(r, tf, 16),
                                                                            data_format="NCHW")),
     {"ARITH_BY_CONV"}),
    ("vector_first", graph([1, 16, 4, 4], lambda tf, r, x: weights(r, tf, 16, 1, 1) - (x + 1.0)),
     {"ARITH_BY_CONV"}),
    # the form is given up for a model input: broadcast copies instead
    ("conv_form_withdrawn", graph([2, 3, 3], lambda tf, r, x: x + weights(r, tf, 1, 1, 1)), {"BROADCAST", "ADD"}),
    ("addn", graph([4, 16], lambda tf, r, x: tf.add_n([x, x * 2.0, weights(r, tf, 4, 16)])), {"ADD"}),
    ("maximum_minimum", graph([4, 16], lambda tf, r, x: tf.minimum(tf.maximum(x * 2.0, weights(r, tf, 16)),
                                                                   weights(r, tf, 4, 1))), {"MCU"}),
    ("squared_difference_floormod", graph([4, 16], lambda tf, r, x: tf.math.floormod(
        tf.math.squared_difference(x, weights(r, tf, 4, 16)), weights(r, tf, 16, low=1.0, high=2.0))), {"MCU"}),
    # the division's three forms: the MCU, the multiplier, the convolution form
    ("div_mcu", graph([2, 4], lambda tf, r, x: (x * 2.0) / weights(r, tf, 2, 4, low=1.0, high=2.0)), {"MCU"}),
    ("div_multiplier", graph([4, 4], lambda tf, r, x: (x * 2.0) / tf.constant([4.0])), {"ONEMULTIPLIER"}),
    ("div_conv_form", graph([1, 16, 4, 4], lambda tf, r, x: (x * 2.0) / weights(r, tf, 16, 1, 1, low=1.0, high=2.0)),
     {"ARITH_BY_CONV"}),
    ("neg_square_reciprocal", graph([4, 16], lambda tf, r, x: tf.math.reciprocal(tf.square(tf.negative(x * 3.0))
                                                                                 + 1.0)), {"ONEMULTIPLIER"}),
    ("relu_relu6_abs", graph([4, 16], lambda tf, r, x: tf.abs(tf.nn.relu6(x * 8.0) - tf.nn.relu(x * 2.0))),
     {"MACLAURIN"}),
    ("merged", channel_first_conv_add([16, 1, 1]), {"CONV2D_ADD"}),
    ("not_merged_second_reader", channel_first_conv_add([16, 1, 1], second_reader=True), {"CONV2D"}),
    ("not_merged_4d_constant", channel_first_conv_add([16, 1, 1, 1]), {"CONV2D"}),
]


@pytest.mark.parametrize("nre", [True, False])
@pytest.mark.parametrize("name, build, kinds", CASES, ids=[c[0] for c in CASES])
def test_small_models_give_tensorflows_values(npuc, tmp_path, tf, config, Emulator, name, build, kinds, nre):
    config.NRE = nre
    graph_def, feed, expected = frozen(tf, build)
    got, commands = compile_and_run(npuc, tmp_path, graph_def, feed, Emulator, expected.shape,
                                     through_identity=True)
    seen = {c["kind"] for c in commands}
    assert kinds <= seen, seen
    if name.startswith("not_merged"):
        assert "CONV2D_ADD" not in seen
    np.testing.assert_allclose(got, expected, rtol=1e-2, atol=1e-2)


def result_named_d(shape, body, through_identity):
    """A model of input x of `shape` whose result "d" is `body(tf, rng, x)`, read by the
    output Identity "out" with `through_identity`."""
    def build(tf, rng):
        x = tf.placeholder(tf.float32, shape, name="x")
        d = body(tf, rng, x)
        return x, tf.identity(d, name="out") if through_identity else d
    return build


# Results a chain's last step aliases (the division's Div_2 behind its multiplier, the
# convolution form's Arith_2), and chains
# withdrawn for a model input, their step taken out: the model's output, named or read by
# an Identity, lies in the output area, where a device runtime reads it.
ALIASED = [
    ("div_multiplier", [4, 4], lambda tf, r, x: tf.math.truediv(x * 2.0, tf.constant([4.0]), name="d"), "Div_2"),
    ("nchw_bias_add", [1, 16, 4, 4], lambda tf, r, x: tf.nn.bias_add(x * 2.0, weights(r, tf, 16), data_format="NCHW",
                                                                      name="d"), "Arith_2"),
    ("div_of_the_input", [4, 4], lambda tf, r, x: tf.math.truediv(x, tf.constant([4.0]), name="d"), "RealDiv"),
    ("add_to_the_input", [2, 3, 3], lambda tf, r, x: tf.add(x, weights(r, tf, 1, 1, 1), name="d"), "Add"),
]


@pytest.mark.parametrize("through_identity", [False, True], ids=["named", "identity"])
@pytest.mark.parametrize("name, shape, body, holder", ALIASED, ids=[c[0] for c in ALIASED])
def test_an_output_behind_an_alias_step_lies_in_the_output_area(npuc, tmp_path, tf, config, Emulator, name, shape,
                                                               body, holder, through_identity):
    config.NRE, config.ACT_FUNC_USE_NPU = True, True
    graph_def, feed, expected = frozen(tf, result_named_d(shape, body, through_identity))
    got, commands = compile_and_run(npuc, tmp_path, graph_def, feed, Emulator, expected.shape,
                                    output="out" if through_identity else "d",
                                    holder="Identity" if through_identity else holder)
    kinds = [c["kind"] for c in commands]
    # the chain's NPU command and its MCU steps, or the forms of a withdrawn chain
    assert {"div_multiplier": "ONEMULTIPLIER", "nchw_bias_add": "ARITH_BY_CONV",
            "div_of_the_input": "MCU", "add_to_the_input": "ADD"}[name] in kinds, kinds
    assert ("MCU" in kinds) == (name != "add_to_the_input"), kinds
    np.testing.assert_allclose(got, expected, rtol=1e-2, atol=1e-2)


@pytest.mark.parametrize("nre", [True, False], ids=["NRE", "MPW"])
@pytest.mark.parametrize("outputs", [["d", "e"], ["e", "d"]])
def test_a_log_on_the_npu_is_refused_naming_the_way_round(tmp_path, tf, config, outputs, nre):
    """The NPU's logarithm (its fit and the fits below and above its span) gives no -inf at
    0, no NaN below it and no +inf at +inf: a Log on the NPU is refused, naming the node,
    its span and ACT_FUNC_USE_NPU: false, whatever the outputs beside it."""
    from npu_compiler.platform.d100_driver import CompileDriver
    graph = tf.Graph()
    with graph.as_default():
        x = tf.placeholder(tf.float32, [4, 16], name="x")
        tf.math.log(tf.exp(x) + 2.0, name="d")
        tf.identity(x * 2.0, name="e")
    (tmp_path / "m.pb").write_bytes(graph.as_graph_def().SerializeToString())
    config.CONFIG_DIR, config.MODEL_FILE = str(tmp_path), "m.pb"
    config.NRE, config.ACT_FUNC_USE_NPU = nre, True
    config.INPUT_OPS, config.OUTPUT_OPS = {"x": [4, 16]}, outputs
    driver = CompileDriver()
    try:
        with pytest.raises(Exception, match=r"^\[ERROR\] d Log on the NPU is a series fit over \[4.5399929762484854e-05, "
                                            r"403.4287934927351\] .*; with ACT_FUNC_USE_NPU: false the MCU computes it$"):
            driver.process_ops()
    finally:
        driver.close()


# On the NPU, by its fits (ACT_FUNC_USE_NPU), within the fits' bounds (NRE's, MPW's); Pow's
# runs of one exponent value each one fit command. (The NPU's Log, and its Sqrt under NPU32,
# are refused: test_a_log_on_the_npu_is_refused_naming_the_way_round, test_d100_fit_domains.py.)
FITTED = [
    ("sigmoid_tanh", graph([4, 16], lambda tf, r, x: tf.sigmoid(x * 3.0) + tf.tanh(x * 2.0)), (0.01, 0.06)),
    ("exp", graph([4, 16], lambda tf, r, x: tf.exp(x) + 2.0), (0.02, 0.02)),
    ("pow_runs", graph([2, 8], lambda tf, r, x: tf.pow(x + 2.0, tf.constant([[2.0], [3.0]]))), (0.1, 0.1)),
    ("pow_broadcast_base", graph([3], lambda tf, r, x: tf.pow(x + 2.0, tf.constant([[2.0, 3.0, 2.0]] * 4))),
     (0.1, 0.1)),
]


@pytest.mark.parametrize("nre", [True, False])
@pytest.mark.parametrize("name, build, bounds", FITTED, ids=[c[0] for c in FITTED])
def test_fitted_activations_on_the_npu(npuc, tmp_path, tf, config, Emulator, name, build, bounds, nre):
    config.NRE, config.ACT_FUNC_USE_NPU, config.NPU_UNIT = nre, True, "NPU32"
    graph_def, feed, expected = frozen(tf, build)
    got, commands = compile_and_run(npuc, tmp_path, graph_def, feed, Emulator, expected.shape,
                                     through_identity=True)
    assert "MACLAURIN" in {c["kind"] for c in commands}
    if name == "pow_runs":
        fits = [c for c in commands if c["kind"] == "MACLAURIN"]
        assert [f["fields"]["input"]["length"] for f in fits] == [8, 8]
    bound = bounds[0 if nre else 1]
    np.testing.assert_allclose(got, expected, rtol=bound, atol=bound)


KERAS = """
import sys
import numpy as np
import keras
import tensorflow as tf
from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2

keras.utils.set_random_seed(7)
L = keras.layers


def mlp():
    x = keras.Input(shape=(20,), batch_size=2, name="x")
    y = L.Dense(32, activation="relu")(x)
    y = L.Dense(16, activation="relu")(y)
    return keras.Model(x, L.Dense(10)(y))


def residual_cnn():
    x = keras.Input(shape=(8, 8, 3), batch_size=1, name="x")
    y = L.ReLU()(L.BatchNormalization()(L.Conv2D(8, 3, padding="same")(x)))
    z = L.ReLU(max_value=6.0)(L.BatchNormalization()(L.Conv2D(8, 3, padding="same")(y)))
    y = L.MaxPooling2D(2)(L.Add()([y, z]))
    return keras.Model(x, L.Dense(10)(L.Flatten()(y)))


def gru():
    x = keras.Input(shape=(4, 6), batch_size=1, name="x")
    return keras.Model(x, L.GRU(5, unroll=True)(x))


class Functions(L.Layer):
    # a division, a power, a maximum, and a comparison choosing between two results
    def call(self, x):
        d = x / (tf.abs(x) + 2.0)
        p = tf.pow(tf.abs(d) + 1.0, 2.0)
        m = tf.maximum(p, x * 3.0)
        return tf.raw_ops.Select(condition=tf.less(tf.reshape(x, [-1])[:1], 0.25), x=m, y=p - d)


def functions():
    x = keras.Input(shape=(4, 16), batch_size=1, name="x")
    return keras.Model(x, Functions()(x))


for name in sys.argv[1:]:
    model = globals()[name]()
    for w in model.weights:  # batch norms with statistics of their own
        if any(k in w.path for k in ("moving", "gamma", "beta")):
            w.assign(np.random.RandomState(1).uniform(0.5, 1.5, w.shape).astype(np.float32))
    shape = [model.inputs[0].shape[0]] + list(model.inputs[0].shape[1:])
    signature = tf.TensorSpec(shape, tf.float32, name="x")
    frozen = convert_variables_to_constants_v2(tf.function(lambda t: model(t)).get_concrete_function(signature))
    open(name + ".pb", "wb").write(frozen.graph.as_graph_def().SerializeToString())
    data = np.random.RandomState(0).uniform(-1, 1, shape).astype(np.float32)
    np.savez(name + ".npz", x=data, y=np.asarray(model(data)))
"""

KERAS_MODELS = ["mlp", "residual_cnn", "gru", "functions"]


@pytest.fixture(scope="module")
def keras_models(tmp_path_factory):
    """{name: (frozen model path, input, TensorFlow's output)} of the models above."""
    return HELPERS.frozen_models(tmp_path_factory.mktemp("keras"), KERAS, KERAS_MODELS)


@pytest.mark.parametrize("nre, on_npu", [(True, False), (False, True), (True, True), (False, False)])
@pytest.mark.parametrize("name, kinds", [
    ("mlp", {"MATMUL", "ADD", "MACLAURIN"}),
    # Conv2D with bias, BatchNormalization as Mul and AddV2 of per-channel constants, ReLU,
    # ReLU6, Add, then Dense logits
    ("residual_cnn", {"CONV2D", "BROADCAST", "MUL", "ADD", "MACLAURIN", "POOL"}),
    ("gru", {"MATMUL", "MUL", "SUB", "ADD"}),
    ("functions", {"MCU", "MUL", "SUB"})])
def test_keras_models_give_tensorflows_values(npuc, tmp_path, config, Emulator, keras_models, name, kinds, nre,
                                              on_npu):
    config.NRE, config.ACT_FUNC_USE_NPU, config.NPU_UNIT = nre, on_npu, "NPU32"
    path, feed, expected = keras_models[name]
    got, commands = compile_and_run(npuc, tmp_path, path, feed, Emulator, expected.shape, output="Identity")
    seen = {c["kind"] for c in commands}
    assert kinds <= seen, seen
    # Sigmoid and Tanh fitted on the NPU, else one MCU command each
    if name == "gru":
        assert ("MACLAURIN" in seen) == on_npu
    np.testing.assert_allclose(got, expected, rtol=3e-2, atol=3e-2)


def test_a_channel_last_bias_add_of_another_length_is_refused_by_name(npuc, tmp_path, tf):
    from tensorflow.core.framework import graph_pb2, types_pb2
    g = graph_pb2.GraphDef()
    x = g.node.add(name="x", op="Placeholder")
    x.attr["dtype"].type = types_pb2.DT_FLOAT
    x.attr["shape"].shape.CopyFrom(tf.TensorShape([1, 8, 8, 16]).as_proto())
    bias = g.node.add(name="bias", op="Const")
    bias.attr["dtype"].type = types_pb2.DT_FLOAT
    bias.attr["value"].tensor.CopyFrom(tf.make_tensor_proto(np.ones(8, np.float32)))
    b = g.node.add(name="b", op="BiasAdd", input=["x", "bias"])
    b.attr["T"].type = types_pb2.DT_FLOAT
    b.attr["data_format"].s = b"NHWC"
    (tmp_path / "m.pb").write_bytes(g.SerializeToString())
    status, lines = npuc("--model", tmp_path / "m.pb", "--input", "x=1,8,8,16", "--output", "b", "--target", "d100",
                         "-o", "m.c")
    assert status == 1 and lines[-1] == ("[ERROR] b BiasAdd input shape error: the bias of shape [8] must hold one "
                                         "value per channel of the data of shape [1, 8, 8, 16] (NHWC, channels on "
                                         "axis -1)"), lines


@pytest.mark.parametrize("nre", [True, False], ids=["NRE", "MPW"])
@pytest.mark.parametrize("exponent", [-1.0, -2.0, -0.5, 12.0, 12.5])
def test_a_power_the_fits_do_not_take_is_refused_on_the_npu_and_computed_by_the_mcu(npuc, tmp_path, write_graph, tf,
                                                                                    config, monkeypatch, exponent,
                                                                                    nre):
    """x to a negative power has a pole at 0, which no fit spans, and the fits take no
    exponent of 12 or more: with ACT_FUNC_USE_NPU the Pow is refused in one line naming it,
    its exponent and what compiles; without, the MCU computes TensorFlow's values."""
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    x = np.geomspace(0.03, 2.0 if exponent > 0 else 30.0, 16).astype(np.float16).astype(np.float32)[None]

    def build(tf):
        tf.identity(tf.pow(tf.placeholder(tf.float32, [1, 16], name="x"), exponent, name="Pow"), name="out")
    path = write_graph(tmp_path / "m.pb", build)
    config.NRE, config.ACT_FUNC_USE_NPU = nre, True
    status, lines = npuc("--model", path, "--input", "x=1,16", "--output", "out", "--target", "d100", "-o", "m.c")
    assert status == 1
    why = ("is negative, and the NPU's fitted power cannot span the pole at 0 that a negative power has" if exponent < 0
           else "is past the NPU's fitted powers, which take exponents from 0 up to 12 over every fp16 base")
    assert [line for line in lines if line.startswith("[")] == [
        "[ERROR] Pow Pow: the exponent %r %s; with ACT_FUNC_USE_NPU: false the MCU computes this power" % (exponent, why)]
    config.ACT_FUNC_USE_NPU = False
    commands, records, data = HELPERS.compile_model(npuc, tmp_path, path, [1, 16], ["out"], nre)
    assert "MACLAURIN" not in {c["kind"] for c in commands}
    read, _ = HELPERS.run_emulated(commands, records, data, x)
    np.testing.assert_allclose(read((1, 16)), np.power(x, exponent), rtol=2e-2, atol=1e-3)  # fp16 data
