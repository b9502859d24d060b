"""`npuc --target d100` end to end on softmax-and-log heads. Under NRE the rewrite rules put
the fused softmax-and-log operators in place of a Log of a Softmax and of a LogSoftmax (the
NPU pair with ACT_FUNC_USE_NPU, else the MCU operator), for a Softmax that another operator
reads too or that is a model output as well (the Softmax staying for them); a Log of a
Softmax of run-time data that no rule fuses (under MPW or with NPU_UNIT "NPU32") is refused
naming both, and under MPW a LogSoftmax stays computed while compiling only. Keras heads, frozen as TensorFlow 2 freezes them, run on the emulator against
TensorFlow's values; the driver's operator list shows what the rules replaced and where an
output's mark went."""
import os
import sys

import numpy as np
import pytest

import d100_data_movement as HELPERS  # the image and emulator helpers (conftest.py)
# The native library's variant is the one Config.NRE names when it first loads: loaded here,
# before any test sets NRE false, it is the NRE variant, whose scalar subtraction the fused
# NPU form writes (a compile with NRE false runs on it too).
import npu_compiler.d100.native_cmdlib  # noqa: F401,E402

FUSED = ("SoftmaxAndLogBefore", "SoftmaxAndLog", "SoftmaxAndLogMcu")

# Freezing runs in an interpreter of its own: the compiler's modules put TensorFlow in graph
# mode, and Keras builds and freezes its models eagerly.
FREEZE = """
import sys
import numpy as np
import keras
import tensorflow as tf
from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2

head, out = sys.argv[1], sys.argv[2]
x = keras.Input(shape=(12,), batch_size=2, name="x")
hidden = keras.layers.Dense(16, activation="relu", kernel_initializer=keras.initializers.RandomNormal(seed=1))(x)
logits = keras.layers.Dense(10, kernel_initializer=keras.initializers.RandomNormal(stddev=0.5, seed=2))(hidden)
if head == "log_of_softmax":
    y = keras.layers.Lambda(lambda t: tf.math.log(t))(keras.layers.Softmax()(logits))
else:
    y = keras.layers.Lambda(lambda t: tf.nn.log_softmax(t))(logits)
model = keras.Model(x, y)
signature = tf.TensorSpec([2, 12], tf.float32, name="x")
frozen = convert_variables_to_constants_v2(tf.function(lambda t: model(t)).get_concrete_function(signature))
open(out + ".pb", "wb").write(frozen.graph.as_graph_def().SerializeToString())
data = np.random.RandomState(0).randn(2, 12).astype(np.float16).astype(np.float32)
np.savez(out + ".npz", x=data, y=np.asarray(model(data)))
"""


def freeze(tmp_path, head):
    """The frozen Keras model with the head `head`, its input data and TensorFlow's output."""
    import subprocess
    import sys
    out = str(tmp_path / head)
    done = subprocess.run([sys.executable, "-c", FREEZE, head, out], capture_output=True, text=True, timeout=300,
                          cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr[-3000:]
    saved = np.load(out + ".npz")
    return tmp_path / (head + ".pb"), saved["x"], saved["y"]


@pytest.fixture(scope="module")
def frozen(made_once):
    """freeze's answer for a head, each head frozen once for the module's tests."""
    return made_once(freeze)


# (head, NRE, ACT_FUNC_USE_NPU, the operator types written, the relative tolerance)
@pytest.mark.parametrize("head, nre, on_npu, kinds, rtol", [
    ("log_of_softmax", True, True, {"SoftmaxAndLogBefore", "SoftmaxAndLog"}, 2e-2),
    ("log_of_softmax", True, False, {"SoftmaxAndLogMcu"}, 2e-2),
    ("log_softmax", True, True, {"SoftmaxAndLogBefore", "SoftmaxAndLog"}, 2e-2),
    ("log_softmax", True, False, {"SoftmaxAndLogMcu"}, 2e-2),
])
def test_a_softmax_and_log_head_runs_as_tensorflow_computes_it(npuc, tmp_path, frozen, config, monkeypatch, head, nre,
                                                               on_npu, kinds, rtol):
    from npu_compiler.d100.ops import OptypeTable
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    config.ACT_FUNC_USE_NPU = on_npu
    model, x, want = frozen(head)
    commands, records, data = HELPERS.compile_model(npuc, tmp_path, model, [2, 12], ["Identity"], nre)
    written = {r["op_type_id"] for r in records}
    assert {OptypeTable.get_op_type_id(k) for k in kinds} <= written
    ids = lambda types: {OptypeTable.get_op_type_id(k) for k in types}  # noqa: E731
    # an NPU Softmax takes its row maxima with the fused pair's maximum step too
    assert written & ids(FUSED) == ids(kinds & set(FUSED)) | ids({"SoftmaxAndLogBefore"} if on_npu else ())
    read, shapes = HELPERS.run_emulated(commands, records, data, x)
    assert shapes == [(2, 10)]
    np.testing.assert_allclose(read((2, 10)), want, rtol=rtol, atol=3e-2)


def test_an_mpw_log_softmax_head_is_refused_naming_the_node(npuc, frozen, config):
    model, _, _ = frozen("log_softmax")
    config.NRE = False
    status, lines = npuc("--model", model, "--input", "x=2,12", "--output", "Identity", "--target", "d100", "-o", "m.c")
    assert status == 1
    assert any(line.startswith("[ERROR] ") and "LogSoftmax is computed while compiling only" in line for line in lines)


# Under MPW no rule fuses a Log of a Softmax: the Softmax keeps 16-bit values, whose small
# probabilities the Log reads as 0 (-inf) or through its fit clamped below e^-10, far from
# TensorFlow's for logits of a few tens. The pair is refused, naming both nodes.
@pytest.mark.parametrize("on_npu", [False, True], ids=["mcu", "npu"])
def test_an_mpw_log_of_a_softmax_of_run_time_data_is_refused_naming_both(npuc, tmp_path, config, on_npu):
    model, _, _ = freeze(tmp_path, "log_of_softmax")
    config.NRE, config.ACT_FUNC_USE_NPU = False, on_npu
    status, lines = npuc("--model", model, "--input", "x=2,12", "--output", "Identity", "--target", "d100", "-o", "m.c")
    errors = [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))]
    assert status == 1 and len(errors) == 1, lines
    assert errors[0].startswith("[ERROR] functional/lambda/Log Log of the Softmax functional/softmax/Softmax of "
                                "run-time data is compiled with NRE only (Config.NRE true, NPU_UNIT \"NPU64\"), whose "
                                "rule fuses the pair: "), errors[0]
    assert sorted(os.listdir(tmp_path)) == ["log_of_softmax.npz", "log_of_softmax.pb"]


def test_an_mpw_log_of_a_known_softmax_is_computed_while_compiling(npuc, tmp_path, write_graph, config, tf):
    """The refusal is for run-time data: a Log of a Softmax of constants is folded."""
    logits = np.random.RandomState(5).uniform(-50, 50, [2, 10]).astype(np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, [2, 10], name="x")
        tf.identity(x + tf.math.log(tf.nn.softmax(tf.constant(logits), name="s"), name="l"), name="out")
    model = write_graph(tmp_path / "k.pb", build)
    config.NRE = False
    status, lines = npuc("--model", model, "--input", "x=2,10", "--output", "out", "--target", "d100", "-o", "m.c")
    assert status == 0, lines


def log_of_softmax(second_reader):
    """x -> Relu p -> Softmax s -> Log l -> Identity out (and s -> Identity out2)"""
    def build(tf):
        x = tf.placeholder(tf.float32, [2, 10], name="x")
        s = tf.nn.softmax(tf.nn.relu(x, name="p"), name="s")
        tf.identity(tf.math.log(s, name="l"), name="out")
        if second_reader:
            tf.identity(s, name="out2")
    return build


@pytest.fixture
def compiled(tmp_path, write_graph, config):
    """compiled(build, outputs, nre, on_npu): the driver after compiling the graph `build`."""
    from npu_compiler.platform.d100_driver import CompileDriver
    drivers = []

    def run(build, outputs, nre=True, on_npu=True):
        write_graph(tmp_path / "m.pb", build)
        config.CONFIG_DIR, config.MODEL_FILE = str(tmp_path), "m.pb"
        config.INPUT_OPS, config.OUTPUT_OPS = {"x": [2, 10]}, outputs
        config.NRE, config.ACT_FUNC_USE_NPU = nre, on_npu
        driver = CompileDriver()
        drivers.append(driver)
        driver.process_ops()
        return driver
    yield run
    for driver in drivers:
        driver.close()


def chain(driver):
    return [(op.name, op.type) for op in driver._ops if op.type not in ("Placeholder", "Const")]


@pytest.mark.parametrize("nre, on_npu, fused", [
    (True, True, [("l(Contain Softmax)", "SoftmaxAndLogBefore"), ("l(Contain Softmax)", "SoftmaxAndLog")]),
    (True, False, [("l(Contain Softmax)", "SoftmaxAndLogMcu")]),
])
def test_the_rules_put_the_fused_operators_in_the_pairs_place(compiled, nre, on_npu, fused):
    driver = compiled(log_of_softmax(False), ["out"], nre, on_npu)
    assert chain(driver) == [("p", "Relu")] + fused + [("out", "Identity")]


def test_an_output_log_leaves_its_mark_to_the_operator_in_its_place(compiled):
    driver = compiled(log_of_softmax(False), ["l"])
    assert [op.name for op in driver._ops if op.io_type == "out"] == ["l(Contain Softmax)"]
    marked = [op for op in driver._ops if op.io_type == "out"][0]
    assert marked.type == "SoftmaxAndLog"
    assert [op.name for op in driver.pack_into_parcel().output_ops] == ["l(Contain Softmax)"]


def log_of_softmax_and_softmax(tf):
    """out = log(s) + s: the Softmax read by its Log and by the sum"""
    x = tf.placeholder(tf.float32, [2, 10], name="x")
    s = tf.nn.softmax(x, name="s")
    tf.identity(tf.add(tf.math.log(s, name="l"), s, name="sum"), name="out")


# Logs of a Softmax s that another operator reads too, or that is a model output: (the
# tensors out0, out1, ... of s and a maker of its Log, the output names, the tolerance of
# each). The compiled graph takes the Log of s; TensorFlow's values are those of the same
# graph with tf.nn.log_softmax of the logits in each Log's place (its own log of a float32
# softmax loses the smallest probabilities too).
SHARED = {
    "sum": (lambda s, log: [log() + s], ["out0"], [0.1]),
    "second_output": (lambda s, log: [log(), s], ["out0", "out1"], [0.1, 1e-2]),
    "two_logs": (lambda s, log: [log() - 0.5 * log()], ["out0"], [0.1]),
    "softmax_output": (lambda s, log: [log()], ["out0", "s"], [0.1, 1e-2]),
}


def shared_softmax_model(tf, name, exact):
    """The graph of SHARED[name], the feeds and TensorFlow's outputs: logits uniform(-10,
    10) in the first row, (-50, 50) in the second."""
    body, names, _ = SHARED[name]
    x_values = np.stack([np.random.RandomState(7).uniform(-10, 10, 10), np.random.RandomState(8).uniform(-50, 50, 10)])
    x_values = x_values.astype(np.float16).astype(np.float32)
    graph = tf.Graph()
    with graph.as_default():
        x = tf.placeholder(tf.float32, [2, 10], name="x")
        s = tf.nn.softmax(x, name="s")
        made = body(s, lambda: tf.nn.log_softmax(x) if exact else tf.math.log(s))
        outputs = [tf.identity(t, name="out%d" % k) for k, t in enumerate(made)] + [s] * (names[-1] == "s")
        with tf.Session(graph=graph) as session:
            wants = session.run(outputs, {x: x_values})
    return graph.as_graph_def(), x_values, wants


@pytest.mark.parametrize("on_npu", [True, False], ids=["npu_act", "mcu_act"])
@pytest.mark.parametrize("name", sorted(SHARED))
def test_a_log_of_a_softmax_others_read_runs_as_tensorflow_computes_it(npuc, tmp_path, tf, config, monkeypatch, name,
                                                                       on_npu):
    """Under NRE the Log becomes the fused operators over the Softmax's input, the Softmax
    staying for its other readers: the log-softmax within 0.1 for logits of +-50."""
    sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools")))
    from emulator import d100
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    config.NRE, config.NPU_UNIT, config.ACT_FUNC_USE_NPU = True, "NPU64", on_npu
    names = SHARED[name][1]
    graph_def, x, _ = shared_softmax_model(tf, name, exact=False)
    _, _, wants = shared_softmax_model(tf, name, exact=True)
    (tmp_path / "m.pb").write_bytes(graph_def.SerializeToString())
    named = [arg for output in names for arg in ("--output", output)]
    status, lines = npuc("--model", tmp_path / "m.pb", "--input", "x=2,10", *named, "--target", "d100", "-o", "m.c")
    assert status == 0, lines
    got = d100.run(str(tmp_path / "m.c"), {"x": x})
    assert list(got) == names
    for output, want, atol in zip(names, wants, SHARED[name][2]):
        np.testing.assert_allclose(got[output].reshape(want.shape), want, rtol=0, atol=atol, err_msg=output)


@pytest.mark.parametrize("on_npu", [True, False], ids=["npu_act", "mcu_act"])
def test_a_log_of_a_known_softmax_others_read_is_computed_while_compiling(npuc, tmp_path, write_graph, tf, config,
                                                                          monkeypatch, on_npu):
    """The rewrite comes before the values are known: the fused operators over constant
    logits give the log-softmax, and the Softmax its probabilities to its other reader."""
    sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools")))
    from emulator import d100
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    logits = np.random.RandomState(5).uniform(-50, 50, [2, 10]).astype(np.float32)
    x = np.random.RandomState(1).uniform(-1, 1, [2, 10]).astype(np.float16).astype(np.float32)

    def build(tf, exact=False):
        p = tf.placeholder(tf.float32, [2, 10], name="x")
        s = tf.nn.softmax(tf.constant(logits), name="s")
        log = tf.nn.log_softmax(tf.constant(logits)) if exact else tf.math.log(s, name="l")
        return [tf.identity(p + log, name="out0"), tf.identity(p * s, name="out1")], p
    model = write_graph(tmp_path / "k.pb", build)
    graph = tf.Graph()
    with graph.as_default():
        outputs, p = build(tf, exact=True)
        with tf.Session(graph=graph) as session:
            wants = session.run(outputs, {p: x})
    config.NRE, config.ACT_FUNC_USE_NPU = True, on_npu
    status, lines = npuc("--model", model, "--input", "x=2,10", "--output", "out0", "--output", "out1", "--target",
                         "d100", "-o", "m.c")
    assert status == 0, lines
    got = d100.run(str(tmp_path / "m.c"), {"x": x})
    np.testing.assert_allclose(got["out0"].reshape(2, 10), wants[0], rtol=0, atol=0.1)
    np.testing.assert_allclose(got["out1"].reshape(2, 10), wants[1], rtol=0, atol=1e-2)


def test_a_log_of_a_softmax_others_read_takes_the_softmaxs_input(compiled):
    """The fused operators stand where the Log stood and read the Relu; the Softmax stays
    for the second output."""
    driver = compiled(log_of_softmax(True), ["out", "out2"], on_npu=False)
    assert chain(driver) == [("p", "Relu"), ("s", "Softmax"), ("l(Contain Softmax)", "SoftmaxAndLogMcu"),
                             ("out", "Identity"), ("out2", "Identity")]
    softmax, fused = [op for op in driver._ops if op.name in ("s", "l(Contain Softmax)")]
    assert [op.name for op in softmax.output_ops] == ["out2"]
    assert [op.name for op in fused.input_ops] == ["p"]


REFUSED = "[ERROR] l Log of the Softmax s of run-time data is compiled with NRE only (Config.NRE true, NPU_UNIT " \
    "\"NPU64\"), whose rule fuses the pair: %s the Softmax's 16-bit values lose the small probabilities the Log reads"


# A Log of a Softmax of run-time data that no rule fuses compiles to -inf or values off by
# units for logits of a few tens (the Softmax's 16-bit values); the rules run only under
# NRE with NPU_UNIT "NPU64", and elsewhere the pair is refused in one line naming both
# nodes, whatever else reads the Softmax.
@pytest.mark.parametrize("on_npu", [True, False], ids=["npu_act", "mcu_act"])
@pytest.mark.parametrize("build, outputs, nre, unit, refusal", [
    (log_of_softmax_and_softmax, ["out"], False, "NPU64", REFUSED % "under MPW"),
    (log_of_softmax(True), ["out", "out2"], False, "NPU64", REFUSED % "under MPW"),
    (log_of_softmax(True), ["out", "s"], True, "NPU32", REFUSED % "with NPU_UNIT \"NPU32\""),
    (log_of_softmax(False), ["out"], True, "NPU32", REFUSED % "with NPU_UNIT \"NPU32\""),
], ids=["sum-MPW", "second_output-MPW", "softmax_output-NRE-NPU32", "pair-NRE-NPU32"])
def test_a_log_of_a_softmax_no_rule_fuses_is_refused_naming_both(npuc, tmp_path, write_graph, config, build, outputs,
                                                                  nre, unit, refusal, on_npu):
    model = write_graph(tmp_path / "m.pb", build)
    config.NRE, config.NPU_UNIT, config.ACT_FUNC_USE_NPU = nre, unit, on_npu
    named = [arg for name in outputs for arg in ("--output", name)]
    status, lines = npuc("--model", model, "--input", "x=2,10", *named, "--target", "d100", "-o", "m.c")
    errors = [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))]
    assert status == 1 and errors == [refusal], lines
    assert sorted(os.listdir(tmp_path)) == ["m.pb"]
