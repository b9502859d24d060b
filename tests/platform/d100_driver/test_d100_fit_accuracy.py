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

RTOL, ATOL = 5e-2, 3e-2  # the element-wise family's tolerance, the absolute part scaled by max(1, max |value|)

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


@pytest.mark.parametrize("on_npu", [True, False], ids=["npu_act", "mcu_act"])
@pytest.mark.parametrize("nre", [True, False], ids=["NRE", "MPW"])
@pytest.mark.parametrize("which", sorted(FUNCTIONS))
def test_a_fitted_function_is_within_the_elementwise_tolerance(npuc, tmp_path, write_graph, tf, config, monkeypatch,
                                                               which, nre, on_npu):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    config.ACT_FUNC_USE_NPU = on_npu
    function, spans = FUNCTIONS[which]
    x = inputs_of(spans)

    def build(tf):
        tf.identity(function(tf, tf.placeholder(tf.float32, list(x.shape), name="x")), name="out")
    path = write_graph(tmp_path / "m.pb", build)
    commands, records, data = HELPERS.compile_model(npuc, tmp_path, path, list(x.shape), ["out"], nre)
    read, _ = HELPERS.run_emulated(commands, records, data, x)
    got = read(x.shape)
    graph = tf.Graph()
    with graph.as_default():
        placeholder = tf.placeholder(tf.float32, list(x.shape))
        out = function(tf, placeholder)
        with tf.Session(graph=graph) as session:
            want = session.run(out, {placeholder: x})
    with np.errstate(over="ignore"):
        want = want.astype(np.float16).astype(np.float32)  # the values fp16 holds
    for k, s in enumerate(spans):
        part = slice(k * PER_SPAN, (k + 1) * PER_SPAN)
        scale = max(1.0, float(np.abs(want[0, part][np.isfinite(want[0, part])]).max()))
        np.testing.assert_allclose(got[0, part], want[0, part], rtol=RTOL, atol=ATOL * scale,
                                   err_msg="%s over [-%g, %g]" % (which, s, s))
