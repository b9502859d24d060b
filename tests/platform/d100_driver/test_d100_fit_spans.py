"""`npuc --target d100` end to end on the fitted activations beyond their fits' spans: a
fit's input is held inside its span, so outside it the fit gives its span's end value (the
end polynomials, carried on, gave -15.8 for exp(-20) and thousands for the NRE tanh). The
images run on the emulator against TensorFlow's values under the four NRE x
ACT_FUNC_USE_NPU settings (Sigmoid and Tanh run on the MCU without ACT_FUNC_USE_NPU; Exp
is the fit under every setting)."""
import os
import sys

import numpy as np
import pytest

import d100_data_movement as HELPERS  # the image and emulator helpers (conftest.py)

# inputs outside the spans (exp [-10.35, 11] under NRE, [-32, 500] under MPW, sigmoid
# [-10.35, 7] and [-32, 32], tanh [-6.52, 6.52]); the MPW spans reached +-10000, where the
# fit's 32-bit powers of x (to x^11) overflow above 3184: NaN and infinities there
INPUTS = {
    "exp": [-60000.0, -5000.0, -3300.0, -30.0, -25.0, -20.0, -16.0, -13.0, -11.5, -10.75, -10.5, -10.375, -12.25,
            -14.5, -28.0, -40.0],
    "sigmoid": [-60000.0, -5000.0, -3300.0, -3000.0, -500.0, -60.0, -20.0, -12.0, -10.5, 7.25, 8.0, 10.0, 20.0, 60.0,
                3300.0, 60000.0],
    "tanh": [-60000.0, -5000.0, -3300.0, -100.0, -20.0, -7.0, -6.75, 6.625, 7.0, 8.0, 12.0, 20.0, 100.0, 3300.0,
             5000.0, 60000.0],
}


def model(which):
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 16], name="x")
        tf.identity({"exp": tf.exp, "sigmoid": tf.sigmoid, "tanh": tf.tanh}[which](x), name="out")
    return build


@pytest.mark.parametrize("on_npu", [True, False], ids=["npu_act", "mcu_act"])
@pytest.mark.parametrize("nre", [True, False], ids=["NRE", "MPW"])
@pytest.mark.parametrize("which", sorted(INPUTS))
def test_a_fit_beyond_its_span_gives_its_spans_end_value(npuc, tmp_path, write_graph, tf, config, monkeypatch, which,
                                                        nre, on_npu):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    config.ACT_FUNC_USE_NPU = on_npu
    x = np.array([INPUTS[which]], np.float16).astype(np.float32)
    path = write_graph(tmp_path / "m.pb", model(which))
    commands, records, data = HELPERS.compile_model(npuc, tmp_path, path, [1, 16], ["out"], nre)
    fits = [c for c in commands if c["kind"] == "MACLAURIN"]
    # the sigmoid's own fit and its fit below -8
    assert len(fits) == ((2 if which == "sigmoid" else 1) if which == "exp" or on_npu else 0)
    assert all(f["fields"]["use_limit"] == 1 for f in fits)  # held inside the span
    read, _ = HELPERS.run_emulated(commands, records, data, x)
    graph = tf.Graph()
    with graph.as_default():
        placeholder = tf.placeholder(tf.float32, [1, 16])
        out = {"exp": tf.exp, "sigmoid": tf.sigmoid, "tanh": tf.tanh}[which](placeholder)
        with tf.Session(graph=graph) as session:
            want = session.run(out, {placeholder: x})
    np.testing.assert_allclose(read((1, 16)), want, rtol=0, atol=1e-2)


@pytest.mark.parametrize("which, use_limit", [("relu", 1), ("relu6", 1), ("abs", 0)])
def test_a_whole_range_fit_holds_its_input_where_an_infinity_meets_a_zero_coefficient(npuc, tmp_path, write_graph,
                                                                                   config, which, use_limit):
    """Relu's and Relu6's fits span every fp16 input, but an outer interval of theirs is a
    constant (0 below Relu's span, 6 above Relu6's), whose zero coefficient of x times an
    infinite input gave NaN: their commands hold the input (Relu's span ends at +inf, which
    holding passes through), and relu(-inf), relu(+inf), relu6(-inf), relu6(+inf) are 0,
    +inf, 0 and 6, as TensorFlow gives. Abs's polynomials take every input as it is."""
    sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools")))
    from emulator import d100

    def build(tf):
        x = tf.placeholder(tf.float32, [1, 16], name="x")
        tf.identity({"relu": tf.nn.relu, "relu6": tf.nn.relu6, "abs": tf.abs}[which](x), name="out")
    config.ACT_FUNC_USE_NPU = True
    path = write_graph(tmp_path / "m.pb", build)
    commands, _, _ = HELPERS.compile_model(npuc, tmp_path, path, [1, 16], ["out"], True)
    (fit,) = [c for c in commands if c["kind"] == "MACLAURIN"]
    assert fit["fields"]["use_limit"] == use_limit
    status, lines = npuc("--model", path, "--input", "x=1,16", "--output", "out", "--target", "d100", "-o",
                         tmp_path / "m.c")
    assert status == 0, lines
    x = np.array([[-np.inf, np.inf, -65504, 65504, -7, -1, -0.0, 0, 1, 5.5, 6, 7, 100, np.nan, -3, 3]], np.float32)
    got = d100.run(str(tmp_path / "m.c"), {"x": x})["out"].reshape(x.shape)
    with np.errstate(invalid="ignore"):
        want = {"relu": np.maximum(x, 0), "relu6": np.clip(x, 0, 6), "abs": np.abs(x)}[which]
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("on_npu", [True, False], ids=["npu_act", "mcu_act"])
@pytest.mark.parametrize("nre", [True, False], ids=["NRE", "MPW"])
def test_the_logarithm_holds_on_every_positive_fp16_value(npuc, tmp_path, write_graph, config, monkeypatch, nre,
                                                           on_npu):
    """log x from fp16's smallest subnormal to 65504, every value, on the MCU's own routine:
    within the element-wise tolerance of numpy's log at each value. On the NPU the fits
    (held inside [e^-10, e^6], and the fits below and above that span, added) give no -inf
    at 0, no NaN below it and no +inf at +inf, and were 2 times the tolerance off at 2.67e-4:
    the node is refused in one line naming it, its span and the way round."""
    sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools")))
    from emulator import d100
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    config.NRE, config.ACT_FUNC_USE_NPU = nre, on_npu
    every = np.arange(1, 0x7C00, dtype=np.uint16).view(np.float16).astype(np.float32)  # 2^-24 .. 65504
    x = np.concatenate([every, np.ones(31 * 1024 - every.size, np.float32)]).reshape(31, 1024)

    def build(tf):
        tf.identity(tf.math.log(tf.placeholder(tf.float32, [31, 1024], name="x")), name="out")
    path = write_graph(tmp_path / "m.pb", build)
    status, lines = npuc("--model", path, "--input", "x=31,1024", "--output", "out", "--target", "d100", "-o",
                         tmp_path / "m.c")
    if on_npu:
        assert status != 0 and [line for line in lines if line.startswith("[ERROR] ")] == [
            "[ERROR] Log Log on the NPU is a series fit over [4.5399929762484854e-05, 403.4287934927351] (with its "
            "fits below and above it, the positive fp16 values), which gives no -inf at 0, no NaN below 0 and no "
            "+inf at +inf; with ACT_FUNC_USE_NPU: false the MCU computes it"], lines
        return
    assert status == 0, lines
    commands = d100.read_image(str(tmp_path / "m.c"))[0]
    assert not any(c["kind"] == "MACLAURIN" for c in commands)
    got = d100.run(str(tmp_path / "m.c"), {"x": x})["out"].astype(np.float64)
    want = np.log(x.astype(np.float64))
    off = np.abs(got - want) - (1e-2 + 2e-2 * np.abs(want))  # the element-wise family's tolerance
    worst = np.unravel_index(np.argmax(off), off.shape)
    assert off.max() <= 0, (x[worst], got[worst], want[worst])
