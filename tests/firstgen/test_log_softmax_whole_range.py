"""A LogSoftmax over inputs from all of fp16's range, compiled for d100 under every
NPU_UNIT x NRE x ACT_FUNC_USE_NPU setting, run on the emulator with strict memory and held
element by element to the differential check's element-wise tolerance, 1e-2 + 2e-2 * |want|,
against TensorFlow's own log-softmax rounded to fp16.

The fused NPU form shifts each row by its maximum, takes the fitted exponential of the
shifted row (every input at most 0) and subtracts the logarithm of the row's sum, so the
fit's relative error at and below 0 becomes an absolute error of every output of the row.
The rows are drawn two ways: every finite fp16 value in [-30000, 30000] (the differences
fp16 holds), shuffled into rows of eight, so that most rows have one value far above the
others and TensorFlow gives 0 there; and rows of one maximum and seven values a fixed
distance below it, every fp16 distance from 0 to 20, where the sum's terms come from each
segment of the fit. The outputs also hold the check's default tolerance, 4e-3 + 4e-3 * |want|
(its attributes family's on d100): a fit 0.42 % off at 0 gave 0.0039 where TensorFlow
gives 0, within the element-wise tolerance and past this one. A setting that cannot compile
the LogSoftmax of run-time data refuses it in one line naming the node."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "tools")))

ATOL, RTOL = 1e-2, 2e-2  # tools/differential_tf.py's element-wise tolerance for d100
TIGHT = 4e-3, 4e-3  # its default tolerance (absolute, relative)
WIDTH = 8
SETTINGS = [(unit, nre, on_npu) for unit in ("NPU32", "NPU64") for nre in (True, False) for on_npu in (True, False)]
SETTING_IDS = ["%s-%s-%s" % (unit, "NRE" if nre else "MPW", "npu_act" if on_npu else "mcu_act")
               for unit, nre, on_npu in SETTINGS]


def whole_range_rows():
    codes = np.arange(0x10000, dtype=np.uint32).astype(np.uint16).view(np.float16).astype(np.float32)
    values = codes[np.isfinite(codes) & (np.abs(codes) <= 30000.0)]
    values = np.random.RandomState(139).permutation(np.unique(values))
    return values[:values.size // WIDTH * WIDTH].reshape(-1, WIDTH)


def shifted_rows():
    """Rows [m, m - d, ..., m - d] for every fp16 distance d in [0, 20], m drawn apart."""
    codes = np.arange(0x7C00, dtype=np.uint32).astype(np.uint16).view(np.float16).astype(np.float32)
    distances = codes[codes <= 20.0]
    top = np.random.RandomState(140).uniform(-50.0, 50.0, distances.size).astype(np.float16).astype(np.float32)
    rows = np.repeat((top - distances)[:, None], WIDTH, axis=1)
    rows[:, 0] = top
    return rows.astype(np.float16).astype(np.float32)


ROWS = {"whole_range": whole_range_rows, "shifted": shifted_rows}


def log_softmax_model(tf, path, shape):
    graph = tf.Graph()
    with graph.as_default():
        x = tf.compat.v1.placeholder(tf.float32, list(shape), name="x")
        tf.identity(tf.nn.log_softmax(x, axis=-1), name="out")
    path.write_bytes(graph.as_graph_def().SerializeToString())
    return path


def tensorflow_values(tf, x):
    graph = tf.Graph()
    with graph.as_default():
        placeholder = tf.compat.v1.placeholder(tf.float32, list(x.shape))
        out = tf.nn.log_softmax(placeholder, axis=-1)
        with tf.compat.v1.Session(graph=graph) as session:
            want = session.run(out, {placeholder: x})
    with np.errstate(over="ignore"):
        return want.astype(np.float16).astype(np.float64)


def units_of_tolerance(got, want, atol=ATOL, rtol=RTOL):
    """Each output's distance from TensorFlow's in units of its tolerance (a value that is
    not finite where TensorFlow's is counts as infinitely far)."""
    got = got.astype(np.float64)
    with np.errstate(invalid="ignore"):
        units = np.abs(got - want) / (atol + rtol * np.abs(want))
    return np.where(np.isfinite(got), units, np.inf)


@pytest.fixture(scope="module")
def wanted(tf):
    return {name: (make(), tensorflow_values(tf, make())) for name, make in ROWS.items()}


@pytest.mark.parametrize("unit, nre, on_npu", SETTINGS, ids=SETTING_IDS)
@pytest.mark.parametrize("rows", sorted(ROWS))
def test_a_log_softmax_over_fp16s_range_holds_the_tolerance(npuc, tmp_path, tf, config, monkeypatch, wanted, rows,
                                                            unit, nre, on_npu):
    from emulator import d100
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")
    config.NPU_UNIT, config.NRE, config.ACT_FUNC_USE_NPU = unit, nre, on_npu
    x, want = wanted[rows]
    path = log_softmax_model(tf, tmp_path / "m.pb", x.shape)
    status, lines = npuc("--model", path, "--input", "x=%d,%d" % x.shape, "--output", "out", "--target", "d100",
                         "-o", tmp_path / "m.c")
    if status != 0:
        errors = [line for line in lines if line.startswith("[ERROR] ")]
        assert len(errors) == 1 and "LogSoftmax" in errors[0], lines
        return
    assert np.isfinite(want).all()
    got = d100.run(str(tmp_path / "m.c"), {"x": x})["out"].reshape(want.shape)
    for atol, rtol in ((ATOL, RTOL), TIGHT):
        units = units_of_tolerance(got, want, atol, rtol)
        worst = np.unravel_index(np.argmax(units), units.shape)
        assert (units <= 1).all(), "%d of %d outputs past %g + %g |want|, up to %.3g times it (row %s: got %s, want %s)" % (
            int((units > 1).sum()), units.size, atol, rtol, units.max(), x[worst[0]], got[worst[0]], want[worst[0]])
