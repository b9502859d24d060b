"""The merged-operator patterns end to end: graphs frozen from TensorFlow 2 functions with
seeded random weights (the moments idiom as TensorFlow 1's `tf.nn.moments` wrote it, a PReLU block
on channel-first data, `tf.nn.atrous_conv2d` and a dilated Keras Conv2D), compiled by
`npuc --target d100`, their images run on the command emulator against TensorFlow's values."""
import numpy as np
import pytest

import d100_data_movement as HELPERS  # the image and emulator helpers (conftest.py)
from npu_compiler.platform import native_image

CPU_IN = 3

FREEZE = r'''
import sys
import numpy as np
import tensorflow as tf
from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2
import keras
rng = np.random.default_rng(7)
# the Keras layers' initial weights too, so that every run freezes the same graphs
keras.utils.set_random_seed(7)


def moments_v1(y, axes):
    # tf.nn.moments as TensorFlow 1 wrote it: the sufficient statistics about the mean
    with tf.name_scope("moments"):
        shift = tf.stop_gradient(tf.reduce_mean(y, axes, keepdims=True))
        counts, m_ss, v_ss, shift = tf.compat.v1.nn.sufficient_statistics(y, axes, shift=shift)
        shift = tf.reshape(shift, tf.shape(m_ss))
        return tf.compat.v1.nn.normalize_moments(counts, m_ss, v_ss, shift)


def moments():
    return [1, 4, 6, 8], lambda x: moments_v1(x, [1, 2])


def moments_last_axes():
    # axes counted from the end, one run of 130 elements: two passes
    return [2, 3, 130], lambda x: moments_v1(x, [-1])


def prelu():
    # PReLU on channel-first data as a scope of elementary nodes: the slope multiplies the
    # negative part with the channels moved last, then moved back
    alpha = rng.uniform(0.05, 0.5, (3,)).astype(np.float32)
    def f(x):
        with tf.name_scope("prelu"):
            neg = -tf.nn.relu(-x)
            t = tf.transpose(neg, [0, 2, 3, 1]) * tf.constant(alpha, name="alpha")
            return tf.nn.relu(x) + tf.transpose(t, [0, 3, 1, 2])
    return [2, 3, 4, 5], f


def keras_prelu():
    # Keras's PReLU layer as TensorFlow 2 writes it: relu(x) - alpha relu(-x), no pattern
    import keras
    layer = keras.layers.PReLU(shared_axes=[1, 2], alpha_initializer=keras.initializers.RandomUniform(0.05, 0.5))
    layer.build((1, 4, 5, 3))
    return [1, 4, 5, 3], layer


def atrous():
    w = tf.constant(rng.uniform(-0.5, 0.5, (3, 3, 2, 4)).astype(np.float32))
    return [1, 16, 16, 2], lambda x: tf.nn.atrous_conv2d(x, w, 2, "SAME")


def atrous_valid():
    w = tf.constant(rng.uniform(-0.5, 0.5, (3, 3, 3, 2)).astype(np.float32))
    return [1, 13, 15, 3], lambda x: tf.nn.atrous_conv2d(x, w, 3, "VALID")


def keras_dilated():
    import keras
    layer = keras.layers.Conv2D(4, 3, dilation_rate=(2, 3), padding="same")
    layer.build((1, 12, 12, 2))
    return [1, 12, 12, 2], layer


def keras_dilated_1d():
    # the 1-D form: the expansions and the squeeze around the convolution stay
    import keras
    layer = keras.layers.Conv1D(4, 3, dilation_rate=2, padding="same")
    layer.build((1, 16, 2))
    return [1, 16, 2], layer


for name in sys.argv[1:]:
    shape, f = globals()[name]()
    fn = tf.function(lambda t: f(t)).get_concrete_function(tf.TensorSpec(shape, tf.float32, name="x"))
    frozen = convert_variables_to_constants_v2(fn).graph.as_graph_def()
    open(name + ".pb", "wb").write(frozen.SerializeToString())
    data = rng.uniform(-1, 1, shape).astype(np.float32)
    out = f(tf.constant(data))
    out = out if isinstance(out, (list, tuple)) else [out]
    np.savez(name + ".npz", x=data, *[np.asarray(o) for o in out])
'''

MODELS = ["moments", "moments_last_axes", "prelu", "keras_prelu", "atrous", "atrous_valid", "keras_dilated",
          "keras_dilated_1d"]


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """{name: (frozen graph path, input, TensorFlow's outputs)}."""
    return HELPERS.frozen_models(tmp_path_factory.mktemp("merged"), FREEZE, MODELS,
                                 lambda saved: [saved["arr_%d" % i] for i in range(len(saved.files) - 1)])


def compile_and_run(npuc, tmp_path, path, feed, Emulator, outputs, read=("Identity",)):
    """Compiles the graph with `outputs`, runs the image on the emulator with `feed` as "x";
    the value of each operator of the types `read` (the outputs' records, in order), read
    where its record places it, and the image's commands and records."""
    from npu_compiler.d100.optype_table import OptypeTable
    shape = ",".join(str(d) for d in feed.shape)
    args = ["--model", path, "--input", "x=" + shape, "--target", "d100", "-o", "m.c"]
    for name in outputs:
        args += ["--output", name]
    status, lines = npuc(*args)
    assert status == 0, lines
    image = lambda name: (tmp_path / name).read_bytes()
    commands = native_image.decode_commands(image("cmd.bin"))
    records = native_image.decode_records(image("ops.bin"))
    emulator = Emulator({t: 1 << 16 for t in (1, CPU_IN, 4)})
    emulator.attach_records(records, {v: k for k, v in OptypeTable.OPS_MAP.items()})
    emulator.load_data(native_image.decode_data(image("weight.bin")))
    (source,) = [r for r in records if r["op_type_id"] == OptypeTable.get_op_type_id("Placeholder")]
    emulator.write(CPU_IN, source["output_addr"], feed)
    emulator.run_from(commands, commands[0]["offset"])
    identities = [r for r in records if r["op_type_id"] in {OptypeTable.get_op_type_id(t) for t in read}]
    assert len(identities) == len(outputs)
    values = [emulator.read(r["addr_type"], r["output_addr"], int(np.prod(r["shape"]))).reshape(r["shape"])
              for r in identities]
    return values, commands, records


def type_ids(records):
    from npu_compiler.d100.optype_table import OptypeTable
    names = {v: k for k, v in OptypeTable.OPS_MAP.items()}
    return {names.get(r["op_type_id"]) for r in records}


@pytest.mark.parametrize("nre", [True, False])
@pytest.mark.parametrize("name, merged, kinds", [
    # one operator for the fifteen nodes: the squares, their mean, the square of the mean and
    # the difference; the mean output, a model output, copied into the output area
    ("moments", "Moments", {"MUL", "MEAN", "SUB", "VECTOR_COPY"}),
    ("moments_last_axes", "Moments", {"MUL", "MEAN", "SUB"}),
    # one series-fit command per (batch, channel) plane
    ("prelu", "Prelu", {"MACLAURIN"}),
    # the dilated filter by the matrix-multiply path, one product a tap
    ("atrous", "DilatedConv2D", {"MATMUL"}),
    ("atrous_valid", "DilatedConv2D", {"MATMUL"}),
    ("keras_dilated", "DilatedConv2D", {"MATMUL"}),
    ("keras_dilated_1d", "DilatedConv2D", {"MATMUL"}),
])
def test_merged_idioms_give_tensorflows_values(npuc, tmp_path, config, monkeypatch, Emulator, models, name, merged,
                                               kinds, nre):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    config.NRE = nre
    path, feed, expected = models[name]
    outputs = ["Identity", "Identity_1"][:len(expected)]
    got, commands, records = compile_and_run(npuc, tmp_path, path, feed, Emulator, outputs)
    present = type_ids(records)
    assert merged in present
    assert not present & {"SpaceToBatchND", "BatchToSpaceND", "SquaredDifference", "Neg"}
    assert kinds <= {c["kind"] for c in commands}
    for value, want in zip(got, expected):
        np.testing.assert_allclose(value.reshape(want.shape), want, rtol=2e-2, atol=2e-2)


def test_prelu_writes_one_fit_a_plane_keyed_by_its_channels_slope(npuc, tmp_path, Emulator, models):
    path, feed, expected = models["prelu"]
    _, commands, _ = compile_and_run(npuc, tmp_path, path, feed, Emulator, ["Identity"])
    fits = [c for c in commands if c["kind"] == "MACLAURIN"]
    # [2, 3, h, w]: six planes, batch after batch, each fit keyed by its channel's slope
    assert len(fits) == 6
    slopes = [f["fields"]["para"]["index"] for f in fits]
    assert slopes[:3] == slopes[3:] and len(set(slopes)) == 3
    assert {f["fields"]["para"]["type_id"] for f in fits} == {8008}
    # plane k at k h w elements of 2 bytes in the input and the output alike
    plane = 4 * 5 * 2
    base_in, base_out = fits[0]["fields"]["input"]["offset"], fits[0]["fields"]["output"]["offset"]
    assert [f["fields"]["input"]["offset"] - base_in for f in fits] == [k * plane for k in range(6)]
    assert [f["fields"]["output"]["offset"] - base_out for f in fits] == [k * plane for k in range(6)]


def test_keras_prelu_compiles_through_its_elementary_operators(npuc, tmp_path, Emulator, models):
    # TensorFlow 2's PReLU layer is no scope named prelu with a transposed slope: it stays
    # the Relu, Neg, Mul and Add it is, and still gives TensorFlow's values
    path, feed, expected = models["keras_prelu"]
    got, _, records = compile_and_run(npuc, tmp_path, path, feed, Emulator, ["Identity"])
    assert "Prelu" not in type_ids(records)
    np.testing.assert_allclose(got[0].reshape(expected[0].shape), expected[0], rtol=2e-2, atol=2e-2)


def test_moments_members_named_as_outputs_hand_their_marks_to_the_output_operators(npuc, tmp_path, Emulator, models):
    # the outputs named by the members: the mean's and the variance's operators carry them,
    # both results written into the output area
    path, feed, expected = models["moments"]
    got, _, records = compile_and_run(npuc, tmp_path, path, feed, Emulator,
                                      ["moments/normalize/mean", "moments/normalize/variance"],
                                      read=("MomentsMean", "MomentsVariance"))
    assert {r["addr_type"] for r in records if r["op_type_id"] in (8003, 8004)} == {4}
    for value, want in zip(got, expected):
        np.testing.assert_allclose(value.reshape(want.shape), want, rtol=2e-2, atol=2e-2)


def test_the_d100_load_takes_every_type_of_the_factory():
    # every family of the first generation's table is built: the load's factory is the
    # table itself, and a type outside it is still answered by none
    from npu_compiler.d100 import ops
    from npu_compiler.platform import d100_driver
    types = d100_driver.operation_types()
    for name, row in ops.OpsFactory.OPS_MAP.items():
        if row["is_tf_op"]:
            assert types.get_op_by_type(name) is row["obj"], name
    assert types.get_op_by_type("NoSuchOp") is None
