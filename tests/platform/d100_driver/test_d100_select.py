"""`tf.compat.v1.where` (TensorFlow 1's Select) compiled by `npuc --target d100`: by a
condition of the operands' shape it selects element by element, each operand raised on the
MCU to its 0/1 condition and the two powers multiplied on the NPU. Run on the emulator with
strict memory and held to TensorFlow's own run of the graph: the chosen operand's value
wherever the other holds NaN or an infinity (a logarithm of a negative number or of zero, a
reciprocal of zero), under both library variants and both settings of ACT_FUNC_USE_NPU."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools")))

ATOL, RTOL = 1e-2, 2e-2  # tools/differential_tf.py's element-wise tolerance for d100

# fp16-exact inputs: both zeros, the value the conditions turn at, negatives the logarithm
# and the square root take to NaN, and the fp16 extremes
X = np.array([[-65504.0, -3.5, -1.0, -0.0, 0.0, 0.25, 0.5, 1.0],
              [2.0, -0.5, 0.75, 6.0e-8, -6.0e-8, 100.0, 65504.0, -0.25]], np.float32)


def guarded_log(tf, x):
    # the logarithm where x > 0, else x: log(0) = -inf and log(x < 0) = NaN are not chosen
    return tf.compat.v1.where(tf.less(0.0, x), tf.math.log(x), x)


def guarded_reciprocal(tf, x):
    # 1 / (x - 0.5) where x >= 0.75 or x < 0.25: the reciprocal of zero at x = 0.5 is not chosen
    near = tf.logical_and(tf.greater_equal(x, 0.25), tf.less(x, 0.75))
    return tf.compat.v1.where(near, x * 3.0, tf.math.reciprocal(x - 0.5))


def chosen_from_constants(tf, x):
    rng = np.random.default_rng(3)
    values = tf.constant(rng.uniform(-4, 4, X.shape).astype(np.float32))
    return tf.compat.v1.where(tf.less(x, 0.25), values, x) + 1.0


def abs_written_out(tf, x):
    # both operands the model input itself, and the Select the model's output
    return tf.compat.v1.where(tf.greater_equal(x, 0.0), x, -x)


def nested(tf, x):
    # a Select reading another: where(x < 0, sqrt(-x), where(x < 1, x, sqrt(x)))
    inner = tf.compat.v1.where(tf.less(x, 1.0), x, tf.sqrt(x))
    return tf.compat.v1.where(tf.less(x, 0.0), tf.sqrt(-x), inner)


CASES = [guarded_log, guarded_reciprocal, chosen_from_constants, abs_written_out, nested]
SETTINGS = [(nre, on_npu) for nre in (True, False) for on_npu in (False, True)]


def write_model(tf, path, body):
    graph = tf.Graph()
    with graph.as_default():
        x = tf.compat.v1.placeholder(tf.float32, list(X.shape), name="x")
        tf.identity(body(tf, x), name="out")
        with tf.compat.v1.Session(graph=graph) as session:
            want = session.run("out:0", {x: X})
    path.write_bytes(graph.as_graph_def().SerializeToString())
    return want


def refused_on_the_npu(lines):
    """A fitted function of the case the NPU does not take (its logarithm), refused in one
    line naming the way round."""
    errors = [line for line in lines if line.startswith("[ERROR] ")]
    return len(errors) == 1 and "ACT_FUNC_USE_NPU: false" in errors[0]


@pytest.mark.parametrize("nre, on_npu", SETTINGS, ids=["%s-%s" % ("NRE" if n else "MPW", "npu_act" if a else "mcu_act")
                                                      for n, a in SETTINGS])
@pytest.mark.parametrize("body", CASES, ids=[c.__name__ for c in CASES])
def test_an_element_wise_select_gives_tensorflows_values(npuc, tmp_path, tf, config, monkeypatch, body, nre, on_npu):
    from emulator import d100
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")
    config.NRE, config.ACT_FUNC_USE_NPU = nre, on_npu
    want = write_model(tf, tmp_path / "m.pb", body)
    status, lines = npuc("--model", tmp_path / "m.pb", "--input", "x=2,8", "--output", "out", "--target", "d100",
                         "-o", tmp_path / "m.c")
    if status != 0:
        assert on_npu and body is guarded_log and refused_on_the_npu(lines), lines
        return
    got = d100.run(str(tmp_path / "m.c"), {"x": X})["out"].reshape(want.shape).astype(np.float64)
    want = want.astype(np.float16).astype(np.float64)
    assert np.array_equal(np.isnan(got), np.isnan(want)), (got, want)
    finite = np.isfinite(want)
    assert np.array_equal(got[~finite & ~np.isnan(want)], want[~finite & ~np.isnan(want)]), (got, want)
    np.testing.assert_allclose(got[finite], want[finite], rtol=RTOL, atol=ATOL)


def test_the_select_reads_the_powers_the_mcu_makes(npuc, tmp_path, tf, config):
    """The element-wise form's commands: a LogicalNot of the condition and two Pow steps on
    the MCU, then one element-wise multiplication on the NPU, which writes the output."""
    from emulator import d100
    from npu_compiler.d100.optype_table import OptypeTable
    write_model(tf, tmp_path / "m.pb", abs_written_out)
    status, lines = npuc("--model", tmp_path / "m.pb", "--input", "x=2,8", "--output", "out", "--target", "d100",
                         "-o", tmp_path / "m.c")
    assert status == 0, lines
    commands, records = d100.read_image(str(tmp_path / "m.c"))[:2]
    names = {v: k for k, v in OptypeTable.OPS_MAP.items()}
    steps = [names[c["fields"]["op_type_id"]] for c in commands if c["kind"] == "MCU"]
    assert steps == ["GreaterEqual", "Neg", "LogicalNot", "Pow", "Pow"], steps
    assert [c["kind"] for c in commands if c["kind"] != "FIRMWARE"][-1] == "MUL"
    by_offset = {r["offset"]: r for r in records}
    (select,) = [r for r in records if names[r["op_type_id"]] == "Select"]
    # it reads the two powers and writes the output area (the output Identity shows it)
    assert [names[by_offset[i]["op_type_id"]] for i in select["inputs"]] == ["Pow", "Pow"]
    assert select["addr_type"] == d100.OUTPUTS


def by_scalar_of_the_data(tf, x):
    # a run-time scalar chooses an operand whole: the input's largest element against a bound
    return tf.raw_ops.Select(condition=tf.less(tf.reduce_max(x), 65000.0), x=x * 0.5, y=x - 1.0)


def by_scalar_of_the_data_not_taken(tf, x):
    return tf.raw_ops.Select(condition=tf.less(tf.reduce_max(x), 60000.0), x=x * 0.5, y=x - 1.0)


def by_constant_scalar(tf, x):
    return tf.raw_ops.Select(condition=tf.constant(False), x=tf.sqrt(tf.abs(x)), y=x * 0.5) * 0.25


WHOLE = [by_scalar_of_the_data, by_scalar_of_the_data_not_taken, by_constant_scalar]


@pytest.mark.parametrize("nre", [True, False], ids=["NRE", "MPW"])
@pytest.mark.parametrize("body", WHOLE, ids=[c.__name__ for c in WHOLE])
def test_a_scalar_condition_chooses_an_operand_whole_as_tensorflow_does(npuc, tmp_path, tf, config, monkeypatch,
                                                                        body, nre):
    from emulator import d100
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")
    config.NRE = nre
    want = write_model(tf, tmp_path / "m.pb", body)
    status, lines = npuc("--model", tmp_path / "m.pb", "--input", "x=2,8", "--output", "out", "--target", "d100",
                         "-o", tmp_path / "m.c")
    assert status == 0, lines
    got = d100.run(str(tmp_path / "m.c"), {"x": X})["out"].reshape(want.shape).astype(np.float64)
    np.testing.assert_allclose(got, want.astype(np.float16).astype(np.float64), rtol=RTOL, atol=ATOL)


def test_a_condition_choosing_rows_is_refused_naming_the_node(npuc, tmp_path, tf, config):
    def rows(tf, x):
        return tf.raw_ops.Select(condition=tf.less(x[:, 0], 0.0, name="c"), x=x * 0.5, y=x - 1.0, name="s")
    write_model(tf, tmp_path / "m.pb", rows)  # TensorFlow selects the rows
    status, lines = npuc("--model", tmp_path / "m.pb", "--input", "x=2,8", "--output", "out", "--target", "d100",
                         "-o", tmp_path / "m.c")
    assert status == 1 and [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))] == [lines[-1]]
    assert lines[-1] == ("[ERROR] s Select: its condition 'c' of shape [2] is neither of one element nor of its "
                         "operands' shape [2, 8]: the d100 copies one operand whole by a condition of one element (on "
                         "the MCU) or selects element by element by a condition of the operands' shape, and selects "
                         "no rows")


@pytest.mark.parametrize("nre", [True, False], ids=["NRE", "MPW"])
def test_every_fp16_code_in_either_operand_gives_the_chosen_operands_value(npuc, tmp_path, tf, config, monkeypatch,
                                                                           nre):
    """where(0 < x, x, y) over every fp16 code in x and the codes reversed in y: the chosen
    operand's bits wherever the other holds any code, NaNs of every payload (quiet and
    signaling) and the infinities included, and a NaN where the chosen operand is one."""
    from emulator import d100
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")
    config.NRE = nre
    codes = np.arange(0x10000, dtype=np.uint32).astype(np.uint16)
    x = codes.view(np.float16).astype(np.float32).reshape(64, 1024)
    y = codes[::-1].copy().view(np.float16).astype(np.float32).reshape(64, 1024)
    graph = tf.Graph()
    with graph.as_default():
        a = tf.compat.v1.placeholder(tf.float32, list(x.shape), name="x")
        b = tf.compat.v1.placeholder(tf.float32, list(y.shape), name="y")
        tf.identity(tf.compat.v1.where(tf.less(0.0, a), a, b), name="out")
    (tmp_path / "m.pb").write_bytes(graph.as_graph_def().SerializeToString())
    status, lines = npuc("--model", tmp_path / "m.pb", "--input", "x=64,1024", "--input", "y=64,1024", "--output",
                         "out", "--target", "d100", "-o", tmp_path / "m.c")
    assert status == 0, lines
    # the fp16 input codes as the image reads them: a signaling NaN's pattern stays as it is
    got = d100.run(str(tmp_path / "m.c"), {"x": codes.view(np.float16).reshape(x.shape),
                                           "y": codes[::-1].copy().view(np.float16).reshape(y.shape)})["out"]
    want = np.where(0.0 < x, x, y)
    signaling = ((codes & 0x7e00) == 0x7c00) & ((codes & 0x3ff) != 0)
    assert signaling.sum() > 1000  # every signaling pattern is fed, in x and in y
    assert np.array_equal(np.isnan(got), np.isnan(want)), int((np.isnan(got) != np.isnan(want)).sum())
    assert np.array_equal(got[~np.isnan(want)], want[~np.isnan(want)])
