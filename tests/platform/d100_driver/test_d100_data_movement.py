"""`npuc --target d100` end to end on Keras models that move data: slices,
concatenations, splits, stacks, unstacks, permutations, tiles, reversals and gathers, alone
and around a convolution, frozen as TensorFlow 2 freezes them. The copy and slice forms are decoded from the image
and run on the emulator against TensorFlow's values; the MCU forms are checked by their
words."""
import importlib.util
import os

import numpy as np
import pytest

from npu_compiler.platform import native_image


def emulator_class():
    """The command emulator's class (tests/firstgen/npu_emulator.py), loaded from its file."""
    path = os.path.join(os.path.dirname(__file__), "..", "..", "firstgen", "npu_emulator.py")
    found = importlib.util.spec_from_file_location("npu_emulator", os.path.abspath(path))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module.Emulator


# Freezing runs in an interpreter of its own: the compiler's modules put TensorFlow in graph
# mode, and Keras builds and freezes its models eagerly.
FREEZE = """
import sys
import numpy as np
import keras
import tensorflow as tf
from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2

class Moves(keras.layers.Layer):
    # every form here copies or slices: the emulator runs the whole model
    def build(self, shape):
        self.w = self.add_weight(shape=(1, 2, 4), initializer=keras.initializers.RandomNormal(seed=7), name="w")

    def call(self, x):                                    # [1, 6, 8]
        s1 = x[:, 1:6, 2:6]                               # native slice [1, 5, 4]
        s2 = x[:, ::2, 2:6]                               # native slice [1, 3, 4]
        joined = tf.concat([s1, s2, self.w], axis=1)      # three matrix copies, [1, 10, 4]
        p0, p1 = tf.split(joined, 2, axis=1)              # parts back to back: views
        t = tf.transpose(p0, [1, 0, 2])                   # moves an axis of 1: a view, [5, 1, 4]
        rows = tf.unstack(t, axis=0)                      # a view, ports of [1, 4]
        tiled = tf.tile(rows[3], [3, 1])                  # vector copies, [3, 4]
        picked = tf.gather(tiled, [2, 0], axis=0)         # vector copies, [2, 4]
        swapped = tf.transpose(tf.reshape(p1, [5, 2, 2]), [1, 0, 2])  # chunk copies, [2, 5, 2]
        top = x[0, 0:1, :]                                # one block of the input: a view ...
        return picked, swapped, tf.concat([top, top], axis=0)  # ... copied twice, [2, 8]

class ConvMoves(keras.layers.Layer):
    # copies and slices around a convolution: the emulator runs it with the MCU's steps of
    # the convolution
    def build(self, shape):
        self.k = self.add_weight(shape=(3, 3, 4, 4), initializer=keras.initializers.RandomNormal(seed=3), name="k")

    def call(self, x):                                    # [1, 8, 8, 3]
        s = x[:, 1:7, 1:7, :]                             # native slice [1, 6, 6, 3]
        joined = tf.concat([s, x[:, 2:8, :6, 1:2]], axis=3)  # [1, 6, 6, 4]
        y = tf.nn.conv2d(joined, self.k, 1, "SAME")       # [1, 6, 6, 4]
        top, bottom = tf.split(y, 2, axis=1)              # views, [1, 3, 6, 4]
        swapped = keras.layers.Permute((2, 1, 3))(top)    # [1, 6, 3, 4]
        tiled = tf.tile(bottom[:, :, :2, :], [1, 1, 2, 1])  # [1, 3, 4, 4]
        picked = tf.reshape(tf.gather(tf.reshape(swapped, [6, 12]), [4, 0, 2]), [1, 3, 3, 4])
        return swapped, tf.concat([tiled, picked], axis=2)  # [1, 3, 7, 4]

class McuMoves(keras.layers.Layer):
    def call(self, x):                                    # [2, 3, 4]
        stacked = tf.stack([x, x], axis=1)                # Pack: MCU [axis]
        flipped = tf.reverse(stacked, [2])                # ReverseV2: MCU
        a, b = tf.split(x, 2, axis=2)                     # leading [2, 3]: MCU [num_split]
        column = tf.unstack(x, axis=1)                    # leading [3]: MCU [axis, num]
        # a join on a last axis of 1: the MCU's transpose
        pairs = tf.concat([tf.expand_dims(column[0], -1), tf.expand_dims(column[2], -1)], axis=-1)
        return flipped, a, b, pairs

layer, shape, out = {"moves": Moves, "conv": ConvMoves, "mcu": McuMoves}[sys.argv[1]](), eval(sys.argv[2]), sys.argv[3]
x = keras.Input(shape=shape[1:], batch_size=shape[0], name="x")
model = keras.Model(x, layer(x))
signature = tf.TensorSpec(shape, tf.float32, name="x")
frozen = convert_variables_to_constants_v2(tf.function(lambda t: model(t)).get_concrete_function(signature))
open(out + ".pb", "wb").write(frozen.graph.as_graph_def().SerializeToString())
data = np.random.RandomState(0).randn(*shape).astype(np.float16).astype(np.float32)
np.savez(out + ".npz", x=data, *[np.asarray(t) for t in model(data)])
"""


def freeze(tmp_path, name, shape):
    """The frozen model `name` of input `shape` under tmp_path, its input data and TensorFlow's
    outputs on it."""
    import subprocess
    import sys
    out = str(tmp_path / name)
    done = subprocess.run([sys.executable, "-c", FREEZE, name, repr(shape), out], capture_output=True, text=True,
                          timeout=300, cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr[-3000:]
    saved = np.load(out + ".npz")
    return tmp_path / (name + ".pb"), saved["x"], [saved["arr_%d" % i] for i in range(len(saved.files) - 1)]


def frozen_models(where, script, names, results=lambda saved: saved["y"]):
    """{name: (frozen model path, input, TensorFlow's results)} of the models `names` that
    `script` builds and freezes into `where` (name.pb, and name.npz of the input "x" and the
    results that `results` reads), in an interpreter of its own: the compiler's modules put
    TensorFlow in graph mode, and Keras and tf.function build and freeze eagerly."""
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-c", script, *names], capture_output=True, text=True, timeout=600,
                          cwd=str(where))
    assert done.returncode == 0, done.stderr[-3000:]
    models = {}
    for name in names:
        saved = np.load(where / (name + ".npz"))
        models[name] = (where / (name + ".pb"), saved["x"], results(saved))
    return models


def compile_model(npuc, tmp_path, model_path, input_shape, outputs, nre):
    from npu_compiler.d100.config import Config
    Config.NRE = nre
    shape = ",".join(str(d) for d in input_shape)
    named = [arg for name in outputs for arg in ("--output", name)]
    status, lines = npuc("--model", model_path, "--input", "x=" + shape, *named, "--target", "d100", "-o", "m.c")
    assert status == 0, lines
    read = lambda name: (tmp_path / name).read_bytes()
    return (native_image.decode_commands(read("cmd.bin")), native_image.decode_records(read("ops.bin")),
            native_image.decode_data(read("weight.bin")))


def run_emulated(commands, records, data, x):
    """The image run on the emulator from its first command, the MCU's steps included, with
    `x` in the placeholder's input block; the emulator and TensorFlow's outputs read from
    it: each graph output is an Identity node, read where its record places it."""
    from npu_compiler.d100.ops import OptypeTable
    emulator = emulator_class()({t: 1 << 14 for t in (COMMON, INPUTS, OUTPUTS)})
    emulator.attach_records(records, {v: k for k, v in OptypeTable.OPS_MAP.items()})
    emulator.load_data(data)
    placeholder = min((r for r in records if r["addr_type"] == INPUTS and r["shape"] == list(x.shape)),
                      key=lambda r: r["op_id"])
    emulator.load(INPUTS, placeholder["output_addr"], x)
    emulator.run_from(commands, commands[0]["offset"])
    assert emulator.unwritten_reads == []  # no runtime promises zeroed memory
    identity = OptypeTable.get_op_type_id("Identity")
    written = {tuple(r["shape"]): r for r in records if r["op_type_id"] == identity}
    # each output's producer writes it into the output area, where a device runtime reads it
    assert [r["addr_type"] for r in written.values()] == [OUTPUTS] * len(written)
    return lambda shape: emulator.read(written[shape]["addr_type"], written[shape]["output_addr"],
                                       int(np.prod(shape))).reshape(shape), sorted(written)


COMMON, INPUTS, OUTPUTS = 1, 3, 4  # the address types


@pytest.mark.parametrize("nre", [True, False])
def test_a_data_moving_model_runs_as_tensorflow_computes_it(npuc, tmp_path, config, monkeypatch, nre):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    model, x, want = freeze(tmp_path, "moves", [1, 6, 8])
    commands, records, data = compile_model(npuc, tmp_path, model, [1, 6, 8], ["Identity", "Identity_1", "Identity_2"],
                                            nre)
    kinds = [c["kind"] for c in commands if c["kind"] != "FIRMWARE"]
    assert "MCU" not in kinds and {"SLICE", "MATRIX_COPY", "VECTOR_COPY"} <= set(kinds)
    assert ("FIRMWARE" in [c["kind"] for c in commands]) == nre

    read, shapes = run_emulated(commands, records, data, x)
    assert shapes == sorted(w.shape for w in want)
    for expected in want:
        np.testing.assert_array_equal(read(expected.shape), expected.astype(np.float16).astype(np.float32))


@pytest.mark.parametrize("nre", [True, False])
def test_moves_around_a_convolution_run_as_tensorflow_computes_them(npuc, tmp_path, config, monkeypatch, nre):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    model, x, want = freeze(tmp_path, "conv", [1, 8, 8, 3])
    commands, records, data = compile_model(npuc, tmp_path, model, [1, 8, 8, 3], ["Identity", "Identity_1"], nre)
    kinds = [c["kind"] for c in commands]
    # the MCU only prepares the convolution's input and turns its result back to NHWC
    from npu_compiler.d100.ops import OptypeTable
    conv = {OptypeTable.get_op_type_id(t) for t in ("Conv2D", "Conv2D_1")}
    assert {c["fields"]["op_type_id"] for c in commands if c["kind"] == "MCU"} == conv
    assert {"SLICE", "MATRIX_COPY", "VECTOR_COPY", "CONV2D"} <= set(kinds)
    assert ("FIRMWARE" in kinds) == nre

    read, shapes = run_emulated(commands, records, data, x)
    assert shapes == sorted(w.shape for w in want)
    for expected in want:
        # the convolution computes on fp16 data
        np.testing.assert_allclose(read(expected.shape), expected, rtol=2e-2, atol=2e-2)


def test_the_mcu_forms_carry_their_words(npuc, tmp_path, config, monkeypatch):
    from npu_compiler.d100.ops import OptypeTable
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    model, _, _ = freeze(tmp_path, "mcu", [2, 3, 4])
    commands, records, _ = compile_model(npuc, tmp_path, model, [2, 3, 4],
                                         ["Identity", "Identity_1", "Identity_2", "Identity_3"], False)
    by_type = {}
    for r in records:
        by_type.setdefault(r["op_type_id"], []).append(r)
    ids = {t: OptypeTable.get_op_type_id(t) for t in ("Pack", "ReverseV2", "Split", "Unpack", "Transpose")}
    assert sorted(c["fields"]["op_type_id"] for c in commands if c["kind"] == "MCU") == sorted(ids.values())
    assert by_type[ids["Pack"]][0]["attr"] == [1] and by_type[ids["Pack"]][0]["shape"] == [2, 2, 3, 4]
    assert by_type[ids["ReverseV2"]][0]["attr"] == []
    assert by_type[ids["Split"]][0]["attr"] == [2]
    assert by_type[ids["Unpack"]][0]["attr"] == [1, 3]
    transpose = by_type[ids["Transpose"]][0]
    assert transpose["attr"][:4] == [1, 0, 2, 2 * 4] and transpose["shape"] == [2, 4, 2]


def test_an_identity_output_of_a_view_is_copied_into_the_output_area(npuc, tmp_path, write_graph, config):
    # a transpose that moves nothing is a view of its input; read by the output's Identity
    # it writes its one full copy into the output area instead
    def build(tf):
        x = tf.placeholder(tf.float32, [4, 1, 7], name="x")
        tf.identity(tf.transpose(x, [0, 1, 2]), name="out")

    from npu_compiler.d100.ops import OptypeTable
    path = write_graph(tmp_path / "view.pb", build)
    commands, records, data = compile_model(npuc, tmp_path, path, [4, 1, 7], ["out"], False)
    (out,) = [r for r in records if r["op_type_id"] == OptypeTable.get_op_type_id("Identity")]
    (transpose,) = [r for r in records if r["op_type_id"] == OptypeTable.get_op_type_id("Transpose")]
    assert out["addr_type"] == transpose["addr_type"] == OUTPUTS
    assert out["output_addr"] == transpose["output_addr"]
    x = np.arange(28, dtype=np.float32).reshape(4, 1, 7)
    emulator = emulator_class()({t: 1 << 10 for t in (COMMON, INPUTS, OUTPUTS)})
    emulator.load_data(data)
    emulator.load(INPUTS, [r for r in records if r["addr_type"] == INPUTS][0]["output_addr"], x)
    emulator.run_from(commands, commands[0]["offset"])
    assert [c["kind"] for c in commands] == ["MATRIX_COPY"]
    np.testing.assert_array_equal(emulator.read(OUTPUTS, out["output_addr"], 28).reshape(4, 1, 7), x)


def test_an_identity_output_of_a_splits_part_reads_the_output_area(npuc, tmp_path, config, tf):
    # the parts of a split behind an axis of extent 1 lie back to back in its input, a view
    # of it: the operator computing that input writes into the output area
    x = np.random.RandomState(2).uniform(-1, 1, [1, 8, 4]).astype(np.float16).astype(np.float32)
    graph = tf.Graph()
    with graph.as_default():
        placeholder = tf.placeholder(tf.float32, [1, 8, 4], name="x")
        out = tf.identity(tf.split(tf.nn.relu(placeholder * 2.0), 2, axis=1)[1], name="out")
        with tf.Session(graph=graph) as session:
            want = session.run(out, {placeholder: x})
    (tmp_path / "split.pb").write_bytes(graph.as_graph_def().SerializeToString())
    commands, records, data = compile_model(npuc, tmp_path, tmp_path / "split.pb", [1, 8, 4], ["out"], True)
    read, shapes = run_emulated(commands, records, data, x)
    assert shapes == [(1, 4, 4)]
    np.testing.assert_allclose(read((1, 4, 4)), want, rtol=1e-2, atol=1e-2)

