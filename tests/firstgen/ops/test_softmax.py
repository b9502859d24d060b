"""The softmax family: LogSoftmax's value of a known input against TensorFlow's, and the
refusal of one whose input is known only at run time, which no command of its computes."""
import numpy as np
import pytest

from op_builders import const, data_input, placed, settle, tf_value


@pytest.fixture
def tf():
    import tensorflow as module
    return module


def test_log_softmax(ops, tf, settings):
    op = ops.OpsLogSoftmax("l", {})
    assert (op.type, op._type_id, op.device, op.extra_attr("axis"), op._input_num) == ("LogSoftmax", 84, "npu", -1, 1)
    row = np.array([1, 2, 3], np.float32)
    log = settle(placed(ops, ops.OpsLogSoftmax, "l", const(ops, tf, "y", row)))
    np.testing.assert_allclose(log.value, [-2.40760596, -1.40760596, -0.40760596], rtol=1e-7)
    wide = np.random.RandomState(4).uniform(-30, 30, (3, 4, 7)).astype(np.float32)
    log = settle(placed(ops, ops.OpsLogSoftmax, "w", const(ops, tf, "z", wide)))
    assert log.shape == [3, 4, 7] and log.size == 84 * 2
    np.testing.assert_allclose(log.value, tf_value(tf, lambda: tf.nn.log_softmax(wide.astype(np.float64))).ravel(),
                               rtol=1e-12, atol=1e-12)


def test_log_softmax_refusals(ops, settings):
    x = data_input(ops, "x", [2, 5])
    run_time = settle(placed(ops, ops.OpsLogSoftmax, "head/log_softmax", x))
    assert not run_time.content_prepared
    with pytest.raises(AssertionError, match=r"^\[ERROR\] head/log_softmax LogSoftmax is computed while compiling only"):
        run_time._calc_common_addr(False)
    with pytest.raises(AssertionError, match=r"^\[ERROR\] two LogSoftmax input_ops error!$"):
        placed(ops, ops.OpsLogSoftmax, "two", x, x).gen_shape()
