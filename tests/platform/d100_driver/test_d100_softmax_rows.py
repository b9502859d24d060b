"""Softmax rows on d100 under every NRE x ACT_FUNC_USE_NPU setting, run on the emulator with
strict memory against TensorFlow's values at the element-wise tolerance, 1e-2 + 2e-2 |want|:
a softmax written out without its row maximum, exp(x) / reduce_sum(exp(x), -1, keepdims),
over logits where fp16's e^x is small ([-12, -10]) and where it underflows to 0 ([-33, -30]:
the row was 0 / 0, NaN, where TensorFlow gives about 1 / n), which the load writes with the
maximum taken out first; and `tf.nn.softmax` over rows of 10, 1,000 and 4,000 classes with one
clear winner (the other logits 20 below it), whose 999 or 3,999 small terms add up in the
row's sum (an exponential held at a floor gave 0.962 for 0.99999); under MPW with
ACT_FUNC_USE_NPU the load writes the Softmax out with its row maximum taken out first."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools")))

ATOL, RTOL = 1e-2, 2e-2  # tools/differential_tf.py's element-wise tolerance for d100
SETTINGS = [(nre, on_npu) for nre in (True, False) for on_npu in (True, False)]
SETTING_IDS = ["%s-%s" % ("NRE" if nre else "MPW", "npu_act" if on_npu else "mcu_act") for nre, on_npu in SETTINGS]


def written_out(tf, x):
    e = tf.exp(x)
    return e / tf.reduce_sum(e, -1, keepdims=True)


def one_winner(classes):
    x = np.full([1, classes], -20.0, np.float32)
    x[0, classes // 3] = 0.0
    return x


def uniform(lo, hi):
    return np.random.RandomState(7).uniform(lo, hi, [4, 8]).astype(np.float16).astype(np.float32)


# (case, the graph's function, its input)
CASES = [
    ("written-out [-12, -10]", written_out, uniform(-12, -10)),
    ("written-out [-33, -30]", written_out, uniform(-33, -30)),
    ("softmax of 10", lambda tf, x: tf.nn.softmax(x), one_winner(10)),
    ("softmax of 1000", lambda tf, x: tf.nn.softmax(x), one_winner(1000)),
    ("softmax of 4000", lambda tf, x: tf.nn.softmax(x), one_winner(4000)),
]


@pytest.mark.parametrize("nre, on_npu", SETTINGS, ids=SETTING_IDS)
@pytest.mark.parametrize("case, function, x", CASES, ids=[c[0] for c in CASES])
def test_a_softmax_row_is_tensorflows_under_every_setting(npuc, tmp_path, write_graph, config, monkeypatch, tf, case,
                                                         function, x, nre, on_npu):
    from emulator import d100
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")
    config.NRE, config.ACT_FUNC_USE_NPU = nre, on_npu

    def build(tf):
        tf.identity(function(tf, tf.placeholder(tf.float32, list(x.shape), name="x")), name="out")
    model = write_graph(tmp_path / "s.pb", build)
    status, lines = npuc("--model", model, "--input", "x=%d,%d" % x.shape, "--output", "out", "--target", "d100",
                         "-o", tmp_path / "m.c")
    assert status == 0, lines
    with tf.Session(graph=tf.Graph()) as session:
        placeholder = tf.placeholder(tf.float32, list(x.shape))
        want = session.run(function(tf, placeholder), {placeholder: x})
    assert np.isfinite(want).all()
    got = d100.run(str(tmp_path / "m.c"), {"x": x})["out"].reshape(want.shape)
    units = np.abs(got - want) / (ATOL + RTOL * np.abs(want))
    assert np.isfinite(got).all() and units.max() <= 1, (case, float(np.nanmax(units)), got.ravel()[:4], want.ravel()[:4])
