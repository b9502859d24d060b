"""Small TensorFlow models compiled by npuc on v120 and d180, their images run on the
emulator and compared with TensorFlow's own results (fp16 data: about 1e-2 relative)."""
import os
import subprocess
import sys

import numpy as np
import pytest

import emulator
import emulator.d100 as emulator_d100
from tests.emulator.conftest import example_model, relative_error

TARGETS = ["v120", "d180"]
FP16 = 1e-2


def test_bundled_example_on_every_target(npuc, tf1):
    """The example: conv (stride 2, SAME), depthwise, max and average pools, a product."""
    x = np.random.default_rng(1).standard_normal((1, 16, 16, 3)).astype(np.float32)
    pb, want = example_model(tf1, x)
    for target in TARGETS:
        c_form = npuc(pb, target, {"input": [1, 16, 16, 3]}, ["output"])
        got = emulator.run(c_form, {"input": x})["output"]
        assert relative_error(got, want) < FP16, target
        # the same image as the binary, the C form's directory and its header name
        binary = npuc(pb, target, {"input": [1, 16, 16, 3]}, ["output"], form="bin")
        np.testing.assert_array_equal(emulator.run(binary, {0: x})[0], got.ravel())
        np.testing.assert_array_equal(emulator.run(c_form.parent, {0: x})["output"], got)
        np.testing.assert_array_equal(emulator.run(c_form.with_suffix(".h"), {"input": x})["output"], got)


@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("model, settings", [
    ("conv_relu_dense", {}),                           # strides, SAME and VALID, dilation, a flatten
    ("conv_relu_dense", {"DUMP_OPS_TIME": True}),      # d180: TIME commands around every operator
    ("conv_batch_norm_pool", {"FUSE_BN": False}),      # the batch norm its own command
    ("conv_batch_norm_pool", {"FUSE_BN": True}),       # the batch norm folded into the convolution
    ("mobile_block", {"FUSE_BN": False}),
    ("mobile_block", {"FUSE_BN": True}),
    ("mnist_convnet_same", {}),                        # the keras.io convnet, its pooling inputs whole windows
])
def test_keras_frozen_models(npuc, keras_frozen, target, model, settings):
    path, inp, out, shape, x, want = keras_frozen[model]
    got = emulator.run(npuc(path, target, {inp: shape}, [out], settings), {inp: x})[out]
    assert relative_error(got, want) < FP16


KERAS_UPSAMPLING = """
import sys, numpy as np, tensorflow as tf
from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2
keras = tf.keras.Sequential([tf.keras.Input((4, 5, 3), batch_size=1), tf.keras.layers.UpSampling2D(2)])
x = np.random.default_rng(136).standard_normal((1, 4, 5, 3)).astype(np.float32)
np.save(sys.argv[1] + "/keras.npy", keras(x).numpy())
concrete = tf.function(keras).get_concrete_function(tf.TensorSpec([1, 4, 5, 3], tf.float32, name="x"))
frozen = convert_variables_to_constants_v2(concrete).graph.as_graph_def()
open(sys.argv[1] + "/keras.pb", "wb").write(frozen.SerializeToString())
print(frozen.node[-1].name)
"""


@pytest.mark.parametrize("target", TARGETS)
def test_an_upsampling_is_refused_with_the_way_round_that_compiles_to_its_values(npuc, tf_graph, tmp_path, target,
                                                                                 capsys):
    """Keras' UpSampling2D writes its repeats as Tile, which neither target compiles: the
    refusal line names ConcatV2 and Reshape, and the model written so gives its values."""
    from npu_compiler.cli import main
    x = np.random.default_rng(136).standard_normal((1, 4, 5, 3)).astype(np.float32)
    # frozen in an interpreter of its own (Keras runs eagerly; the compiles of this one do not)
    done = subprocess.run([sys.executable, "-c", KERAS_UPSAMPLING, str(tmp_path)], capture_output=True, text=True,
                          timeout=300, env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3"))
    assert done.returncode == 0, done.stderr[-3000:]
    want = np.load(tmp_path / "keras.npy")
    np.testing.assert_array_equal(want, x.repeat(2, axis=1).repeat(2, axis=2))  # the nearest neighbour's
    assert main(["--model", str(tmp_path / "keras.pb"), "--target", target, "--input", "x=1,4,5,3", "--output",
                 done.stdout.strip(), "-o", str(tmp_path / "keras.bin")]) == 1
    tiles = [line for line in capsys.readouterr().err.splitlines() if line.startswith("[ERROR] Tile (2 nodes): ")]
    assert len(tiles) == 1 and ": write the repeats as ConcatV2 and Reshape" in tiles[0], tiles

    def build(tf):  # the line's way round
        x = tf.placeholder(tf.float32, [1, 4, 5, 3], name="x")
        y = tf.reshape(tf.concat([x, x], 3), [1, 4, 2 * 5, 3])
        tf.reshape(tf.concat([y, y], 2), [1, 2 * 4, 2 * 5, 3], name="out")
    path, reference = tf_graph(build)
    np.testing.assert_array_equal(reference({"x": x}, ["out"])[0], want)
    got = emulator.run(npuc(path, target, {"x": [1, 4, 5, 3]}, ["out"]), {"x": x})["out"]
    assert relative_error(got, want) < FP16


@pytest.mark.parametrize("target", TARGETS)
def test_v1_graph_transpose_and_product_of_many_tiles(npuc, tf_graph, target):
    """A transpose and a product whose weight spans several tiles each way, with a bias."""
    rng = np.random.default_rng(3)
    w = (rng.standard_normal((80, 70)) * 0.1).astype(np.float32)
    b = rng.standard_normal(70).astype(np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, [2, 80, 3], name="x")
        t = tf.transpose(x, [0, 2, 1])
        y = tf.nn.bias_add(tf.matmul(tf.reshape(t, [6, 80]), w), b)
        tf.nn.relu(y, name="out")
    path, reference = tf_graph(build)
    x = rng.standard_normal((2, 80, 3)).astype(np.float32)
    got = emulator.run(npuc(path, target, {"x": [2, 80, 3]}, ["out"]), {"x": x})["out"]
    assert relative_error(got, reference({"x": x}, ["out"])[0]) < FP16


def gram(tf, x):
    """x by its own transpose, rectified: a product whose second operand is computed."""
    return tf.matmul(x, tf.nn.relu(tf.transpose(x)), name="out")


def recurrent(tf, x, h):
    """A matrix times a second input of the output's shape: on v120 the state the
    output feeds back."""
    return tf.matmul(x, h, name="out")


@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("form, shapes, settings", [
    (gram, [[6, 40]], {}),                            # one tile of weights: the fc reads them in place
    (gram, [[70, 70]], {}),                           # many tiles: copied into tile order first
    (gram, [[70, 70]], {"COMPRESS": True}),
    (recurrent, [[12, 12], [12, 3]], {}),
    (recurrent, [[40, 40], [40, 36]], {"COMPRESS": True}),
])
def test_v1_graph_product_of_two_run_time_operands(npuc, tf_graph, target, form, shapes, settings):
    names = ["x", "h"][:len(shapes)]

    def build(tf):
        form(tf, *[tf.placeholder(tf.float32, s, name=n) for n, s in zip(names, shapes)])
    path, reference = tf_graph(build)
    rng = np.random.default_rng(12)
    feeds = {n: rng.uniform(-1, 1, s).astype(np.float32) for n, s in zip(names, shapes)}
    got = emulator.run(npuc(path, target, dict(zip(names, shapes)), ["out"], settings), feeds)["out"]
    assert relative_error(got, reference(feeds, ["out"])[0]) < FP16


RNG = np.random.default_rng(11)
W_DEPTH = (RNG.standard_normal((3, 3, 4, 2)) * 0.3).astype(np.float32)
W_DILATED = (RNG.standard_normal((3, 3, 4, 3)) * 0.3).astype(np.float32)
VECTOR = RNG.standard_normal(6).astype(np.float32)
BN = [RNG.standard_normal(4).astype(np.float32) for _ in range(3)] + [np.abs(RNG.standard_normal(4)).astype(np.float32)]


def elementwise(tf):
    x = tf.placeholder(tf.float32, [1, 4, 4, 6], name="x")
    y = tf.placeholder(tf.float32, [1, 4, 4, 6], name="y")
    tf.identity(tf.multiply(x, y) - tf.sigmoid(x) + tf.tanh(y) / 3.0 + VECTOR, name="a")
    tf.identity(tf.math.squared_difference(x, y * 0.3 + 1.0) - tf.abs(x) / (tf.abs(y) + 1.0), name="b")


def scalar_series(tf):
    x = tf.placeholder(tf.float32, [1, 6, 6, 5], name="x")
    p = tf.abs(x) + 0.5
    tf.identity(tf.exp(x * 0.5) - tf.math.log(p) + tf.pow(p, 1.5) + tf.square(x) - tf.sqrt(p), name="a")
    tf.identity(tf.math.reciprocal(p) - tf.math.rsqrt(p) + tf.negative(x) + tf.subtract(2.0, x)
                + tf.realdiv(1.5, p), name="b")


def reductions(tf):
    x = tf.placeholder(tf.float32, [1, 6, 6, 5], name="x")
    tf.identity(tf.reduce_mean(x, [1, 2]), name="a")
    tf.identity(tf.reduce_sum(x, -1), name="b")
    tf.identity(tf.reduce_sum(x, [1]), name="c")


def activations(tf):
    x = tf.placeholder(tf.float32, [1, 8, 8, 4], name="x")
    tf.nn.relu6(x * 4, name="a")
    tf.nn.relu(x - 0.5, name="b")


def batch_norm(tf):
    x = tf.placeholder(tf.float32, [1, 8, 8, 4], name="x")
    y, _, _ = tf.nn.fused_batch_norm(x, BN[0], BN[1], BN[2], BN[3], is_training=False)
    tf.identity(y, name="a")


def pools_and_convs(tf):
    x = tf.placeholder(tf.float32, [1, 8, 8, 4], name="x")
    tf.identity(tf.nn.max_pool2d(x, 2, 2, "VALID"), name="a")
    tf.identity(tf.nn.avg_pool2d(x, [2, 4], [2, 4], "VALID"), name="b")
    tf.nn.depthwise_conv2d(x, W_DEPTH, [1, 2, 2, 1], "SAME", name="c")
    tf.nn.conv2d(x, W_DILATED, [1, 1, 1, 1], "SAME", dilations=[1, 2, 2, 1], name="d")


def data_moves(tf):
    x = tf.placeholder(tf.float32, [1, 6, 6, 8], name="x")
    a, b = tf.split(x, 2, axis=-1)
    c = tf.concat([b, a * 2.0], axis=1)
    tf.identity(tf.strided_slice(c, [0, 1, 0, 1], [1, 11, 6, 4], [1, 1, 1, 1]), name="a")
    tf.identity(tf.slice(x, [0, 1, 2, 0], [1, 3, 3, 5]), name="b")
    tf.identity(tf.pad(x, [[0, 0], [1, 2], [0, 1], [0, 0]]), name="c")
    tf.stack([a, b], axis=1, name="d")
    tf.identity(tf.reshape(tf.transpose(x, [0, 3, 1, 2]), [1, 8, 36]), name="e")


GRAPHS = {
    "elementwise": (elementwise, {"x": (1, 4, 4, 6), "y": (1, 4, 4, 6)}, ["a", "b"]),
    "scalar_series": (scalar_series, {"x": (1, 6, 6, 5)}, ["a", "b"]),
    "reductions": (reductions, {"x": (1, 6, 6, 5)}, ["a", "b", "c"]),
    "activations": (activations, {"x": (1, 8, 8, 4)}, ["a", "b"]),
    "batch_norm": (batch_norm, {"x": (1, 8, 8, 4)}, ["a"]),
    "pools_and_convs": (pools_and_convs, {"x": (1, 8, 8, 4)}, ["a", "b", "c", "d"]),
    "data_moves": (data_moves, {"x": (1, 6, 6, 8)}, ["a", "b", "c", "d", "e"]),
}


@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("graph", list(GRAPHS))
def test_v1_graph_families(npuc, tf_graph, graph, target):
    build, shapes, outputs = GRAPHS[graph]
    path, reference = tf_graph(build)
    rng = np.random.default_rng(5)
    feeds = {k: rng.standard_normal(s).astype(np.float32) for k, s in shapes.items()}
    got = emulator.run(npuc(path, target, shapes, outputs), feeds)
    for name, want in zip(outputs, reference(feeds, outputs)):
        assert relative_error(got[name], want) < FP16, name


@pytest.mark.parametrize("target", TARGETS)
def test_selu(npuc, tf_graph, target):
    """SELU's positive branch and its exponential branch, on a model input and on a
    convolution's output; the first SELU is an output and read on."""
    w = (np.random.default_rng(7).standard_normal((3, 3, 8, 8)) * 0.3).astype(np.float32)

    def build(tf):
        a = tf.nn.selu(tf.placeholder(tf.float32, [1, 4, 4, 8], name="x"), name="a")
        tf.nn.selu(tf.nn.conv2d(a, w, [1, 1, 1, 1], "SAME"), name="b")
    path, reference = tf_graph(build)
    x = np.random.default_rng(6).standard_normal((1, 4, 4, 8)).astype(np.float32) * 2
    got = emulator.run(npuc(path, target, {"x": [1, 4, 4, 8]}, ["a", "b"]), {"x": x})
    for name, want in zip(["a", "b"], reference({"x": x}, ["a", "b"])):
        assert want.min() < -0.5 and want.max() > 0.5  # both branches are exercised
        assert relative_error(got[name], want) < FP16, name


@pytest.mark.parametrize("states", [[], ["st"]])
def test_d180_outputs_in_float32_and_states_in_fp16(npuc, tf_graph, states):
    """d180 converts each output to float32 behind the model, except the states of
    FP16_OUT_OPS, which stay 16-bit: the output region holds both, each behind the other."""
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 4, 4, 6], name="x")
        y = tf.placeholder(tf.float32, [1, 3], name="y")
        tf.nn.relu(x, name="a")
        tf.identity(y * 2.0, name="st")
        tf.sigmoid(x, name="c")
    path, reference = tf_graph(build)
    rng = np.random.default_rng(9)
    feeds = {"x": rng.standard_normal((1, 4, 4, 6)).astype(np.float32),
             "y": rng.standard_normal((1, 3)).astype(np.float32)}
    shapes = {"x": [1, 4, 4, 6], "y": [1, 3]}
    image = npuc(path, "d180", shapes, ["a", "st", "c"], {"FP16_OUT_OPS": states})
    got = emulator.run(image, feeds)
    for name, want in zip(["a", "st", "c"], reference(feeds, ["a", "st", "c"])):
        assert relative_error(got[name], want) < FP16, name
    # the binary names nothing: its outputs come in order in one flat array, each in its own size
    binary = npuc(path, "d180", shapes, ["a", "st", "c"], {"FP16_OUT_OPS": states}, form="bin")
    flat = emulator.run(binary, {0: feeds["x"], 1: feeds["y"]})[0]
    np.testing.assert_array_equal(flat, np.concatenate([got[n].ravel() for n in ["a", "st", "c"]]))


W_SPLIT = (RNG.standard_normal((3, 3, 40, 30)) * 0.1).astype(np.float32)
M_SPLIT = (RNG.standard_normal((40, 300)) * 0.1).astype(np.float32)


@pytest.mark.parametrize("target", TARGETS)
def test_weights_split_to_fit_the_cache(npuc, tf_graph, target):
    """With a small MAX_CACHE_SIZE a convolution and a product are split along their
    outputs into many commands, joined by copies."""
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 12, 12, 40], name="x")
        tf.nn.conv2d(x, W_SPLIT, 1, "SAME", name="a")
        tf.matmul(tf.reshape(x, [144, 40])[:20], M_SPLIT, name="b")
    path, reference = tf_graph(build)
    x = np.random.default_rng(10).standard_normal((1, 12, 12, 40)).astype(np.float32)
    got = emulator.run(npuc(path, target, {"x": [1, 12, 12, 40]}, ["a", "b"], {"MAX_CACHE_SIZE": 2048}), {"x": x})
    for name, want in zip(["a", "b"], reference({"x": x}, ["a", "b"])):
        assert relative_error(got[name], want) < FP16, name


def c_compiles(path):
    """`cc -std=c99 -Wall -Werror` takes the C form."""
    import shutil
    import subprocess
    if shutil.which("cc") is None:
        pytest.skip("no C compiler")
    done = subprocess.run(["cc", "-std=c99", "-Wall", "-Werror", "-c", str(path), "-o", str(path.with_suffix(".o"))],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("target", TARGETS + ["d100"])
def test_output_names_that_collide_in_c_get_members_of_their_own(npuc, tf_graph, target):
    """Outputs "r/x" and "r_x" (one identifier form), "int" (a keyword), the input named as
    an output and one output named twice: each C form compiles, a name valid as written
    keeps it, and each member holds its own output."""
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 4], name="x")
        tf.nn.relu(x * 2.0 + 1.0, name="r/x")
        tf.nn.relu(x * 3.0 - 1.0, name="r_x")
        tf.nn.relu(x * 0.5, name="int")
    path, run = tf_graph(build)
    x = np.array([[-1.0, -0.25, 0.5, 2.0]], np.float32)
    want = dict(zip(["r/x", "r_x", "int"], run({"x": x}, ["r/x", "r_x", "int"])))
    c_form = npuc(path, target, {"x": [1, 4]}, ["r/x", "r_x", "int"])
    c_compiles(c_form)
    got = (emulator_d100.run if target == "d100" else emulator.run)(c_form, {"x": x})
    assert sorted(got) == ["int_1", "r_x", "r_x_1"]
    for member, name in [("r_x_1", "r/x"), ("r_x", "r_x"), ("int_1", "int")]:
        assert relative_error(got[member], want[name]) < FP16, member
    # the input named as an output, and one output named twice
    for outputs in (["x", "r_x"], ["r_x", "r_x"]):
        c_compiles(npuc(path, target, {"x": [1, 4]}, outputs))


# Views of the model's input that move no data, each named as an output beside a computed
# one, and the targets that take them (Tile is the first generation's alone).
INPUT_VIEWS = {
    "tile of ones": (lambda tf, x: tf.tile(x, [1, 1], name="v"), ["d100"]),
    "transpose moving nothing": (lambda tf, x: tf.transpose(tf.reshape(x, [1, 1, 4]), [1, 0, 2], name="v"),
                                 TARGETS + ["d100"]),
    "reshape": (lambda tf, x: tf.reshape(x, [2, 2], name="v"), TARGETS + ["d100"]),
    "identity": (lambda tf, x: tf.identity(x, name="v"), TARGETS + ["d100"]),
}


@pytest.mark.parametrize("view, target", [(v, t) for v, (_, targets) in INPUT_VIEWS.items() for t in targets])
def test_a_view_of_the_input_named_as_an_output_holds_its_values(npuc, tf_graph, view, target):
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 4], name="x")
        INPUT_VIEWS[view][0](tf, x)
        tf.multiply(x, 2.0, name="w")
    path, run = tf_graph(build)
    x = np.array([[-1.0, -0.25, 0.5, 2.0]], np.float32)
    want = dict(zip(["v", "w"], run({"x": x}, ["v", "w"])))
    got = (emulator_d100.run if target == "d100" else emulator.run)(npuc(path, target, {"x": [1, 4]}, ["v", "w"]),
                                                                    {"x": x})
    for name in ("v", "w"):
        np.testing.assert_allclose(np.ravel(got[name]), np.ravel(want[name]), rtol=1e-3, atol=1e-3, err_msg=name)


# Chains of views over a computed block, the last step named as the output: no step holds a
# block of its own, so the output area is written only when the chain's source copies there
# (Tile is the first generation's alone; the other chains cross-check the later targets).
COMPUTED_VIEW_CHAINS = {
    "identity of a tile of ones": lambda tf, y: tf.identity(tf.tile(y, [1, 1, 1]), name="out"),
    "tile of ones of an identity": lambda tf, y: tf.tile(tf.identity(y), [1, 1, 1], name="out"),
    "identity of a reshape": lambda tf, y: tf.identity(tf.reshape(y, [1, 30]), name="out"),
    "reshape of an identity of a tile": lambda tf, y: tf.reshape(tf.identity(tf.tile(y, [1, 1, 1])), [6, 5],
                                                                 name="out"),
    "identity of an expand dims of a tile": lambda tf, y: tf.identity(tf.expand_dims(tf.tile(y, [1, 1, 1]), 0),
                                                                      name="out"),
    "squeeze of an identity": lambda tf, y: tf.squeeze(tf.identity(y), [0], name="out"),
    "expand dims of an identity of an identity": lambda tf, y: tf.expand_dims(tf.identity(tf.identity(y)), 3,
                                                                              name="out"),
}


@pytest.mark.parametrize("chain, target", [(c, t) for c in COMPUTED_VIEW_CHAINS
                                           for t in (["d100"] if "tile" in c else ["d100"] + TARGETS)])
def test_a_chain_of_views_of_a_computed_block_named_as_the_output_holds_its_values(npuc, tf_graph, chain, target):
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 6, 5], name="x")
        COMPUTED_VIEW_CHAINS[chain](tf, tf.multiply(x, 2.0))
    path, run = tf_graph(build)
    x = np.random.default_rng(7).uniform(-2.0, 2.0, (1, 6, 5)).astype(np.float32)
    want = run({"x": x}, ["out"])[0]
    got = (emulator_d100.run if target == "d100" else emulator.run)(npuc(path, target, {"x": [1, 6, 5]}, ["out"]),
                                                                    {"x": x})["out"]
    np.testing.assert_allclose(np.ravel(got), np.ravel(want), rtol=1e-3, atol=1e-3)


def _empty(tf, x, size):
    """A slice of `x` that keeps nothing: computed when the model runs."""
    return tf.slice(x, [0, 0], size)


# Joins that read tensors of no elements computed at run time, the join's output not empty.
EMPTY_JOINS = {
    "concat": lambda tf, x: tf.concat([_empty(tf, x, [0, 3]), x], 0),
    "concat of the last axis": lambda tf, x: tf.concat([_empty(tf, x, [2, 0]), x], 1),
    "between two inputs": lambda tf, x: tf.concat([x, _empty(tf, x, [2, 0]), x * 3.0], 1),
    "pack of empties in a concat": lambda tf, x: tf.concat(
        [tf.stack([_empty(tf, x, [0, 3]), _empty(tf, x, [0, 3])]), tf.stack([x, x * 2.0])], 1),
    "pack on the last axis": lambda tf, x: tf.concat(
        [tf.stack([_empty(tf, x, [0, 3])] * 2, 2), tf.stack([x, x], 2)], 0),
}


@pytest.mark.parametrize("target", TARGETS + ["d100"])
@pytest.mark.parametrize("join", EMPTY_JOINS, ids=list(EMPTY_JOINS))
def test_a_join_passes_an_empty_input_computed_at_run_time_by(npuc, tf_graph, target, join):
    path, reference = tf_graph(lambda tf: tf.identity(EMPTY_JOINS[join](tf, tf.placeholder(tf.float32, [2, 3], name="x")),
                                                      name="y"))
    x = np.arange(6, dtype=np.float32).reshape(2, 3) - 2.5
    want = reference({"x": x}, ["y"])[0]
    got = (emulator_d100.run if target == "d100" else emulator.run)(npuc(path, target, {"x": [2, 3]}, ["y"]), {"x": x})
    assert relative_error(np.asarray(got["y"]).reshape(want.shape), want) < FP16


@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("build", [
    lambda tf, x: tf.identity(_empty(tf, x, [0, 3]), name="y"),              # the model's output
    lambda tf, x: tf.concat([_empty(tf, x, [0, 3]) * 2.0, x], 0, name="y"),  # a Mul computes from it
], ids=["output", "computed from"])
def test_an_empty_tensor_read_as_values_is_refused_by_name(tf_graph, tmp_path, monkeypatch, capsys, target, build):
    from npu_compiler.cli import main
    path, _ = tf_graph(lambda tf: build(tf, tf.placeholder(tf.float32, [2, 3], name="x")))
    monkeypatch.chdir(tmp_path)
    assert main(["--model", str(path), "--target", target, "--input", "x=2,3", "--output", "y", "-o", "m.bin"]) == 1
    captured = capsys.readouterr()
    errors = [line for line in (captured.out + captured.err).splitlines() if line.startswith("[ERROR] ")]
    assert errors == ["[ERROR] Slice Slice output shape [0, 3] holds no elements: an empty tensor cannot be computed "
                      "on the NPU"], errors
    assert not (tmp_path / "m.bin").exists()


@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("outputs", [["a", "a"], ["a", "b", "a"], ["b", "a", "a"]])
def test_an_output_named_twice_fills_each_of_its_places(npuc, tf_graph, target, outputs):
    """A binary's outputs lie one after the other in the order named: an output named twice
    holds its values at both places."""
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 4], name="x")
        tf.nn.relu(tf.matmul(x, tf.constant(np.eye(4, dtype=np.float32) * 0.5)) + 1.0, name="a")
        tf.identity(x * 2.0, name="b")
    path, run = tf_graph(build)
    x = np.array([[-1.0, -0.25, 0.5, 2.0]], np.float32)
    want = dict(zip(["a", "b"], run({"x": x}, ["a", "b"])))
    got = emulator.run(npuc(path, target, {"x": [1, 4]}, outputs), {"x": x})
    flat = np.concatenate([np.ravel(v) for v in got.values()])
    np.testing.assert_allclose(flat, np.concatenate([np.ravel(want[n]) for n in outputs]), rtol=1e-3, atol=1e-3)


# A constant seen through a pass-through step (Print, StopGradient) and then scaled, shifted
# or divided: the first generation computes the step while compiling once the pass-through's
# value is known, and must then write no command form for it (a broadcast step by a
# convolution's filter groups read attributes the computed step never wrote).
PASSED_CONSTANT_STEPS = {
    "Print times a scalar": lambda tf, c: tf.compat.v1.Print(c, [c]) * 1.5,
    "Print plus a scalar": lambda tf, c: tf.compat.v1.Print(c, [c]) + 0.5,
    "Print less a scalar": lambda tf, c: tf.compat.v1.Print(c, [c]) - 0.5,
    "Print over a scalar": lambda tf, c: tf.compat.v1.Print(c, [c]) / 2.0,
    "StopGradient over a scalar": lambda tf, c: tf.raw_ops.Div(x=tf.stop_gradient(c), y=tf.constant(4.0)),
    "StopGradient times a vector": lambda tf, c: tf.reshape(tf.stop_gradient(c), [8, 10]) * c[0, :10],
}


@pytest.mark.parametrize("settings", [{"NRE": True, "ACT_FUNC_USE_NPU": True}, {"NRE": False}])
@pytest.mark.parametrize("step", PASSED_CONSTANT_STEPS)
def test_a_step_of_a_passed_on_constant_beside_run_time_data_equals_tensorflow(npuc, tf_graph, monkeypatch, step,
                                                                               settings):
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")
    values = np.random.default_rng(3).uniform(0.5, 1.0, (1, 80)).astype(np.float16).astype(np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, [1, 80], name="x")
        c = tf.constant(values, name="shared")
        tf.add(tf.reshape(PASSED_CONSTANT_STEPS[step](tf, c), [1, 80]), x, name="out")
    path, run = tf_graph(build)
    x = np.random.default_rng(8).uniform(-1.0, 1.0, (1, 80)).astype(np.float32)
    want = run({"x": x}, ["out"])[0]
    got = emulator_d100.run(npuc(path, "d100", {"x": [1, 80]}, ["out"], settings=settings), {"x": x})["out"]
    np.testing.assert_allclose(np.ravel(got), np.ravel(want), rtol=1e-3, atol=2e-3)


# A channels-first convolution of a 1-wide or even filter on the first generation reads a copy
# of the model input in the common block (a 1x1 convolution: a channel-last copy, for its
# matrix products); the copy takes the data's elements even where the data is a view that
# holds no bytes of its own (a Reshape of the model input). TensorFlow's CPU kernels compute a
# channels-first convolution only with oneDNN, so the reference is the same convolution channels
# last, transposed around it, which every CPU runs.
VIEWED_INPUT_CONVOLUTIONS = {
    "1x1 convolution": lambda tf, data, w, s, p, f: tf.nn.conv2d(data, w[:, :, :, :3], s, p, data_format=f),
    "1x2 convolution": lambda tf, data, w, s, p, f: tf.nn.conv2d(data, tf.concat([w[:, :, :, :3]] * 2, 1), s, p,
                                                                  data_format=f),
    "1x1 depthwise convolution": lambda tf, data, w, s, p, f: tf.nn.depthwise_conv2d(data, w[:, :, :, :2], s, p,
                                                                                      data_format=f),
}


@pytest.mark.parametrize("strides, padding", [(1, "SAME"), (2, "SAME"), (2, "VALID")])
@pytest.mark.parametrize("view", ["reshape of the input", "reshape of a slice of the input"])
@pytest.mark.parametrize("convolution", VIEWED_INPUT_CONVOLUTIONS)
def test_a_channels_first_convolution_of_a_view_of_the_input_equals_tensorflow(npuc, tf_graph, monkeypatch,
                                                                               convolution, view, strides, padding):
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")
    size = 270 if view == "reshape of the input" else 400
    weight = np.random.default_rng(5).uniform(-0.5, 0.5, (1, 1, 6, 3)).astype(np.float16).astype(np.float32)
    convolve = VIEWED_INPUT_CONVOLUTIONS[convolution]

    def build(channels_last):
        def graph(tf):
            x = tf.placeholder(tf.float32, [1, size], name="x")
            data = tf.reshape(x if size == 270 else tf.slice(x, [0, 0], [1, 270]), [1, 6, 5, 9])
            if channels_last:
                y = convolve(tf, tf.transpose(data, [0, 2, 3, 1]), tf.constant(weight), [1, strides, strides, 1],
                             padding, "NHWC")
                y = tf.transpose(y, [0, 3, 1, 2])
            else:
                y = convolve(tf, data, tf.constant(weight), [1, 1, strides, strides], padding, "NCHW")
            tf.identity(y, name="out")
        return graph
    path, _ = tf_graph(build(channels_last=False))
    _, run = tf_graph(build(channels_last=True))
    x = np.random.default_rng(9).uniform(-1.0, 1.0, (1, size)).astype(np.float32)
    want = run({"x": x}, ["out"])[0]
    got = emulator_d100.run(npuc(path, "d100", {"x": [1, size]}, ["out"]), {"x": x})["out"]
    np.testing.assert_allclose(np.ravel(got), np.ravel(want), rtol=1e-3, atol=2e-3)
