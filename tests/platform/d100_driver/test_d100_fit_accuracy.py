"""`npuc --target d100` end to end on the fitted functions inside and across their spans:
each function over inputs spread across a few spans, compiled under the four NRE x
ACT_FUNC_USE_NPU settings, run on the emulator (whose fit command computes in 32-bit
floats, as the device does) and set beside TensorFlow's values at the tolerance the
differential check holds the element-wise family to (tools/differential_tf.py). The faults
these catch: the MPW tanh over [-6, 6] in one segment (0.035 off on [-3, 3]), the logarithm's
lowest segment over (e^-10, e^-1) (0.19 off at log(0.14)), and the MPW sigmoid, tanh and
exponential NaN or infinite beyond |x| ~ 3184, where the 32-bit x^11 overflows."""
import numpy as np
import pytest

import d100_data_movement as HELPERS  # the image and emulator helpers (conftest.py)

RTOL, ATOL = 2e-2, 1e-2  # the element-wise family's tolerance, the absolute part scaled by max(1, max |value|)

# name: (the model's function of its input, the spans its inputs are spread over)
FUNCTIONS = {
    "sigmoid": (lambda tf, x: tf.sigmoid(x), [3, 12, 24, 5000]),
    "tanh": (lambda tf, x: tf.tanh(x), [3, 8, 16, 5000]),
    "tanh_affine": (lambda tf, x: tf.tanh(0.9 * x + 0.3), [3]),
    # the same tanh applied three times, as a loop's body applied thrice
    "tanh_thrice": (lambda tf, x: tf.tanh(0.9 * tf.tanh(0.9 * tf.tanh(0.9 * x + 0.3) + 0.3) + 0.3), [3]),
    "exp": (lambda tf, x: tf.exp(x), [3, 6, 12]),
    "exp_below": (lambda tf, x: tf.exp(x - 40.0), [40, 5000]),
    "log": (lambda tf, x: tf.math.log(tf.abs(x) + 0.05), [0.3, 3, 30, 300]),
    # values near 0, where the tolerance's absolute part alone holds
    "log_near_one": (lambda tf, x: tf.math.log(tf.abs(x) + 0.5), [1]),
    "log_of_selu": (lambda tf, x: tf.math.log(tf.abs(tf.clip_by_value(tf.nn.selu(x), -6.0, 6.0)) + 0.05),
                    [0.2, 2, 8]),
    "sqrt": (lambda tf, x: tf.sqrt(tf.abs(x)), [1, 20, 80]),
    "selu": (lambda tf, x: tf.nn.selu(x), [2, 4, 8]),
}
PER_SPAN = 24


def inputs_of(spans):
    """PER_SPAN fp16 inputs evenly across each span [-s, s], one span after the other."""
    return np.concatenate([np.linspace(-s, s, PER_SPAN) for s in spans]).astype(np.float16).astype(np.float32)[None]


def write_model(write_graph, path, function, shape):
    """Writes the model `function` makes of an input "x" of `shape`, its output "out"."""
    def build(tf):
        tf.identity(function(tf, tf.placeholder(tf.float32, list(shape), name="x")), name="out")
    return write_graph(path, build)


def tensorflow_values(tf, function, x):
    """TensorFlow's own values of `function` over `x`, rounded to the values fp16 holds (as
    the NPU stores them)."""
    graph = tf.Graph()
    with graph.as_default():
        placeholder = tf.placeholder(tf.float32, list(x.shape))
        out = function(tf, placeholder)
        with tf.Session(graph=graph) as session:
            want = session.run(out, {placeholder: x})
    with np.errstate(over="ignore"):
        return want.astype(np.float16).astype(np.float32)


@pytest.mark.parametrize("on_npu", [True, False], ids=["npu_act", "mcu_act"])
@pytest.mark.parametrize("nre", [True, False], ids=["NRE", "MPW"])
@pytest.mark.parametrize("which", sorted(FUNCTIONS))
def test_a_fitted_function_is_within_the_elementwise_tolerance(npuc, tmp_path, write_graph, tf, config, monkeypatch,
                                                               which, nre, on_npu):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    config.ACT_FUNC_USE_NPU = on_npu
    function, spans = FUNCTIONS[which]
    x = inputs_of(spans)
    path = write_model(write_graph, tmp_path / "m.pb", function, x.shape)
    if on_npu and which.startswith("log"):
        # the NPU's logarithm gives no -inf at 0, no NaN below it and no +inf at +inf
        config.NRE = nre
        status, lines = npuc("--model", path, "--input", "x=" + ",".join(map(str, x.shape)), "--output", "out",
                             "--target", "d100", "-o", tmp_path / "m.c")
        errors = [line for line in lines if line.startswith("[ERROR] ")]
        assert status != 0 and len(errors) == 1 and " Log on the NPU is a series fit over [" in errors[0], lines
        assert errors[0].endswith("with ACT_FUNC_USE_NPU: false the MCU computes it"), errors
        return
    commands, records, data = HELPERS.compile_model(npuc, tmp_path, path, list(x.shape), ["out"], nre)
    read, _ = HELPERS.run_emulated(commands, records, data, x)
    got = read(x.shape)
    want = tensorflow_values(tf, function, x)
    for k, s in enumerate(spans):
        part = slice(k * PER_SPAN, (k + 1) * PER_SPAN)
        scale = max(1.0, float(np.abs(want[0, part][np.isfinite(want[0, part])]).max()))
        np.testing.assert_allclose(got[0, part], want[0, part], rtol=RTOL, atol=ATOL * scale,
                                   err_msg="%s over [-%g, %g]" % (which, s, s))



def every_fp16_value():
    """Every finite fp16 value, negative ones and both zeros included, in rows of 1024."""
    codes = np.arange(0x10000, dtype=np.uint16).view(np.float16)
    return codes[np.isfinite(codes)].astype(np.float32).reshape(-1, 1024)


def ENDS():
    return np.array([[np.inf, 65504.0, 1024.0, 1.0, 0.0, 2.0 ** -24, 100.0, 6e4]], np.float32)


# name: (the model's function of its input, its input): the powers over every fp16 base
# (a fractional power of a negative base is NaN, as TensorFlow's is; past the base whose
# power fp16 cannot hold, an infinity), and an L2 norm whose sum lies past 1000
POWERS = {
    "pow_0.25": (lambda tf, x: tf.pow(x, 0.25), every_fp16_value),
    "pow_0.5": (lambda tf, x: tf.pow(x, 0.5), every_fp16_value),
    "pow_1.5": (lambda tf, x: tf.pow(x, 1.5), every_fp16_value),
    "pow_2": (lambda tf, x: tf.pow(x, 2.0), every_fp16_value),
    "pow_3.5": (lambda tf, x: tf.pow(x, 3.5), every_fp16_value),
    # +inf and fp16's largest value: a power below 1 of +inf is +inf (held at 65504 it was
    # 255.9 for 0.5), one above 1 an infinity from the base whose power fp16 cannot hold
    "pow_0.5_ends": (lambda tf, x: tf.pow(x, 0.5), ENDS), "pow_0.25_ends": (lambda tf, x: tf.pow(x, 0.25), ENDS),
    "pow_3.5_ends": (lambda tf, x: tf.pow(x, 3.5), ENDS),
    "l2norm_pow": (lambda tf, x: tf.pow(tf.reduce_sum(tf.square(x), -1, keepdims=True), 0.5),
                   lambda: np.random.RandomState(5).uniform(-20, 20, (2, 16)).astype(np.float16).astype(np.float32)),
}


def compiled_power_values(npuc, tmp_path, write_graph, monkeypatch, function, x):
    """`function` of `x` compiled for d100 and run on the emulator on memory that starts as
    NaN, with no read of what no command wrote; the values and the image's commands."""
    import os
    import sys
    sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools")))
    from emulator import d100
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")
    path = write_model(write_graph, tmp_path / "m.pb", function, x.shape)
    status, lines = npuc("--model", path, "--input", "x=" + ",".join(map(str, x.shape)), "--output", "out",
                         "--target", "d100", "-o", tmp_path / "m.c")
    assert status == 0, lines
    return d100.run(str(tmp_path / "m.c"), {"x": x})["out"], d100.read_image(str(tmp_path / "m.c"))[0]


def refused_as_fractional(lines):
    """One "[ERROR] " line: a fractional power on the NPU, whose fits are 0 near 0, with the
    way round (the MCU computes it)."""
    errors = [line for line in lines if line.startswith("[")]
    return len(errors) == 1 and errors[0].startswith("[ERROR] ") and "is fractional" in errors[0] and \
        errors[0].endswith("with ACT_FUNC_USE_NPU: false the MCU computes this power")


def assert_within_tolerance(which, got, want, x):
    """Every value equal to TensorFlow's (NaN where it is NaN, the same infinity), or within
    the element-wise tolerance of it."""
    got = got.reshape(want.shape)
    same = (got == want) | (np.isnan(got) & np.isnan(want))
    with np.errstate(invalid="ignore"):
        within = np.abs(got - want) <= ATOL + RTOL * np.abs(np.where(np.isfinite(want), want, 0))
    bad = ~(same | within)
    first = np.unravel_index(np.argmax(bad), bad.shape)
    assert not bad.any(), "%s: %d values off, the first %s for %s (%s)" % (
        which, int(bad.sum()), got[first], want[first], x[first] if x.shape == want.shape else "")


# exponents fp16 does not hold whose fp16 value the MCU's power takes within the tolerance
# of the power to the exponent itself, over every fp16 base
MCU_EXPONENTS = [0.3, 3.1, 11.98, 1.0 / 3.0, -0.51, 5.003]


@pytest.mark.parametrize("nre", [True, False], ids=["NRE", "MPW"])
@pytest.mark.parametrize("exponent", MCU_EXPONENTS)
def test_a_power_on_the_mcu_of_an_exponent_fp16_rounds_is_within_the_tolerance(npuc, tmp_path, write_graph, tf,
                                                                               config, monkeypatch, exponent, nre):
    config.NRE, config.ACT_FUNC_USE_NPU = nre, False
    function = lambda tf, x: tf.pow(x, exponent)
    x = every_fp16_value()
    got, commands = compiled_power_values(npuc, tmp_path, write_graph, monkeypatch, function, x)
    assert any(c["kind"] == "MCU" for c in commands) and not any(c["kind"] == "MACLAURIN" for c in commands)
    assert_within_tolerance("pow_%g" % exponent, got, tensorflow_values(tf, function, x), x)


@pytest.mark.parametrize("exponent, base", [(11.99, "2.521484375"), (-7.01, "0.20556640625"),
                                            (-3.001, "0.02484130859375")])
def test_a_power_on_the_mcu_whose_exponents_fp16_value_moves_it_past_the_tolerance_is_refused(
        npuc, tmp_path, write_graph, tf, config, exponent, base):
    """2.5215 ** 11.99 is 65442 in TensorFlow; to the stored 11.9921875 it is past fp16's
    range (inf): the node is refused naming the exponent, its fp16 value and a base it moves."""
    config.ACT_FUNC_USE_NPU = False
    path = write_model(write_graph, tmp_path / "m.pb", lambda tf, x: tf.pow(x, exponent), (1, 16))
    status, lines = npuc("--model", path, "--input", "x=1,16", "--output", "out", "--target", "d100",
                         "-o", tmp_path / "m.c")
    errors = [line for line in lines if line.startswith("[ERROR] ")]
    assert status != 0 and len(errors) == 1, lines
    stored = float(np.float16(np.float32(exponent)))
    assert errors[0].startswith("[ERROR] Pow Pow: the exponent %r is held as the fp16 value %r, and the MCU's "
                                "power of the base %s to it is past the element-wise tolerance"
                                % (float(np.float32(exponent)), stored, base)), errors


@pytest.mark.parametrize("nre", [True, False], ids=["NRE", "MPW"])
@pytest.mark.parametrize("which", sorted(POWERS))
def test_a_power_on_the_npu_is_within_the_elementwise_tolerance_over_every_base(npuc, tmp_path, write_graph, tf,
                                                                                 config, monkeypatch, which, nre):
    """The fits of x ** p, past their first span's end (1000 for a fractional exponent, 200
    for a whole one, where the power was held at its value there) and inside it (x ** 3.5
    was 13.7 % low at 20), element by element within the element-wise tolerance of
    TensorFlow's own values (rounded to fp16, as the NPU stores them), on memory that starts
    as NaN, with no read of what no command wrote."""
    import os
    import sys
    sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools")))
    from emulator import d100
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")
    config.NRE, config.ACT_FUNC_USE_NPU = nre, True
    function, make_input = POWERS[which]
    x = make_input()
    path = write_model(write_graph, tmp_path / "m.pb", function, x.shape)
    status, lines = npuc("--model", path, "--input", "x=" + ",".join(map(str, x.shape)), "--output", "out",
                         "--target", "d100", "-o", tmp_path / "m.c")
    if which not in ("pow_2",):  # a fractional power's fits are 0 near 0: refused on the NPU
        assert status == 1 and refused_as_fractional(lines), lines
        return
    assert status == 0, lines
    assert any(c["kind"] == "MACLAURIN" for c in d100.read_image(str(tmp_path / "m.c"))[0])
    got = d100.run(str(tmp_path / "m.c"), {"x": x})["out"]
    assert_within_tolerance(which, got, tensorflow_values(tf, function, x), x)


def SIGNED_ENDS():
    # both infinities and both zeros, fp16's largest values and a base each side of 1
    return np.array([[-np.inf, np.inf, -0.0, 0.0, -65504.0, 65504.0, -0.5, 0.5, -2.0, 2.0]], np.float32)


@pytest.mark.parametrize("on_npu", [True, False], ids=["npu_act", "mcu_act"])
@pytest.mark.parametrize("nre", [True, False], ids=["NRE", "MPW"])
@pytest.mark.parametrize("exponent", [0.25, 0.5, 1.5, 3.5, 11.5, 0.0, 1.0, 2.0, 3.0, 11.0])
def test_a_power_of_a_signed_infinity_or_zero_is_tensorflows(npuc, tmp_path, write_graph, tf, config, monkeypatch,
                                                            exponent, nre, on_npu):
    """(-inf) ** p is +inf for a fractional p > 0 (as for an even one), -inf for an odd one
    (the NPU's fit gave NaN for the fractional one, the value of the finite negative bases
    its span held -inf at); 0 ** p and (-0) ** p are 0, +inf ** p +inf; a negative finite
    base's fractional power NaN. Each infinity of TensorFlow's sign."""
    config.NRE, config.ACT_FUNC_USE_NPU = nre, on_npu
    function = lambda tf, x: tf.pow(x, exponent)
    x = SIGNED_ENDS()
    if on_npu and exponent != int(exponent):  # refused on the NPU: its fits are 0 near 0
        path = write_model(write_graph, tmp_path / "m.pb", function, x.shape)
        status, lines = npuc("--model", path, "--input", "x=1,10", "--output", "out", "--target", "d100",
                             "-o", tmp_path / "m.c")
        assert status == 1 and refused_as_fractional(lines), lines
        return
    got, _ = compiled_power_values(npuc, tmp_path, write_graph, monkeypatch, function, x)
    want = tensorflow_values(tf, function, x)
    assert_within_tolerance("pow_%g" % exponent, got, want, x)
    got = got.reshape(want.shape)
    signs = np.signbit(got) == np.signbit(want)
    assert (signs | ~np.isinf(want)).all(), (x, got, want)


# A state of 4 rows of 8 mixed by a map whose slowest mode (gain 0.99) has entries of either
# sign, through 30 steps of tanh: the NPU's fit, tanh x 0.996 near 0, errs along the state's
# own sign at every step, and the image's result lies 0.008 off TensorFlow's on values of
# 0.077 while each step is within its tolerance
MIX_U = np.array([1, -1, 1, -1, 1, -1, 1, -1], np.float32) / np.sqrt(8)
MIX_W = np.float16(0.99 * np.outer(MIX_U, MIX_U) + 0.3 * (np.eye(8) - np.outer(MIX_U, MIX_U))).astype(np.float32)
STEPS = 30


def tanh_loop(tf, x):
    was = tf.control_flow_v2_enabled()
    tf.disable_control_flow_v2()  # (the loop's own frame nodes, which the first generation reads)
    try:
        return tf.while_loop(lambda i, h: i < STEPS, lambda i, h: (i + 1, tf.tanh(tf.matmul(h, MIX_W))),
                             [tf.constant(0), x])[1]
    finally:
        if was:
            tf.enable_control_flow_v2()


def fitted_loop(record, x):
    """The loop stepped in numpy as the NPU steps it: each product rounded to fp16, then the
    tanh fit's value of it (tools/fit_series_tables.py, which computes it as the fit command
    does), from each step's own state."""
    import os
    import sys
    sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools")))
    import fit_series_tables as fits
    h = x
    for _ in range(STEPS):
        product = (h @ MIX_W).astype(np.float16).astype(np.float32)
        h = fits.npu_value(record, product.ravel()).reshape(product.shape)
    return h


@pytest.mark.parametrize("on_npu", [True, False], ids=["npu_act", "mcu_act"])
@pytest.mark.parametrize("nre", [True, False], ids=["NRE", "MPW"])
def test_a_fitted_tanh_in_a_loop_acts_on_each_steps_own_state(npuc, tmp_path, write_graph, tf, config, monkeypatch,
                                                              nre, on_npu):
    # the image on the NPU is the fit applied at every step to that step's state (not a
    # state of an earlier step, nor a fit of another span); on the MCU it is TensorFlow's
    import os
    import sys
    sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools")))
    import fit_series_tables as fits
    config.ACT_FUNC_USE_NPU, config.NRE = on_npu, nre
    x = np.float16(np.random.RandomState(7).uniform(-1, 1, [4, 8])).astype(np.float32)
    got = compiled_power_values(npuc, tmp_path, write_graph, monkeypatch, tanh_loop, x)[0]
    want = tensorflow_values(tf, tanh_loop, x)
    if not on_npu:
        assert_within_tolerance("tanh loop", got, want, x)
        return
    (record,) = [r for r in fits.tables()["nre" if nre else "mpw"] if r["name"] == "Tanh"]
    np.testing.assert_allclose(got, fitted_loop(record, x), rtol=2e-3, atol=2e-4)
    assert np.abs(got - want).max() > 5e-3  # (TensorFlow's values are not the fitted loop's)
