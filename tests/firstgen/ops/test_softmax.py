"""The softmax family: LogSoftmax's value of a known input against TensorFlow's, and the
refusal of one whose input is known only at run time, which no command of its computes;
the Softmax's two forms, its value, its chain expanded through the catalogue's classes,
and the fused softmax-and-log operators' shapes and values."""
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


@pytest.mark.parametrize("use_npu, device", [(True, "npu"), (False, "cpu")])
def test_softmax_forms_follow_the_setting(ops, settings, monkeypatch, use_npu, device):
    monkeypatch.setattr(ops.Config, "ACT_FUNC_USE_NPU", use_npu)
    op = ops.OpsSoftmax("s", {"axis": 3})
    assert (op.type, op._type_id, op.device, op.need_expand, op._input_num) == ("Softmax", 24, device, use_npu, 1)
    assert op.extra_attr("axis") == -1  # whatever the node says: the last axis
    assert op.fitting_params is ops.OpsMaclaurinSeries.mpw_fitting_params and op._resident_mem is False
    assert ops.OpsSoftmax.__doc__ == "\n    result = exp(x) / sum(exp(x))\n    "
    assert ops.OpsSoftmaxMcu2.__doc__ == "\n    Point softmax_mcu next cmd to itself.\n    "


def test_softmax_value_and_shape(ops, tf, settings):
    s = settle(placed(ops, ops.OpsSoftmax, "s", const(ops, tf, "y", [[1.0, 2.0], [3.0, 4.0]])))
    np.testing.assert_allclose(s.value, [0.26894142, 0.73105858, 0.26894142, 0.73105858], rtol=1e-7)
    assert s.content_prepared
    run_time = settle(placed(ops, ops.OpsSoftmax, "t", data_input(ops, "x", [2, 3, 10])))
    assert run_time.shape == [2, 3, 10] and run_time.size == 60 * 2 and not run_time.content_prepared
    with pytest.raises(AssertionError, match=r"^\[ERROR\] z Softmax input of shape \[2, 0\] has no elements"):
        placed(ops, ops.OpsSoftmax, "z", data_input(ops, "e", [2, 0])).gen_shape()


def test_softmax_chain_expands_through_the_catalogue(ops, settings, monkeypatch):
    monkeypatch.setattr(ops.Config, "NRE", True)
    monkeypatch.setattr(ops.Config, "ACT_FUNC_USE_NPU", True)
    x = data_input(ops, "x", [2, 3, 10])
    s = settle(placed(ops, ops.OpsSoftmax, "head/s", x))
    reader = placed(ops, ops.OpsIdentity, "out", s)
    step, chain = s, [s]
    while step.need_expand:
        step.zt_expand_ops()
        step = step.output_ops[0]
        chain.append(step)
    assert [type(op).__name__ for op in chain] == ["OpsSoftmax", "OpsSoftmaxSum", "OpsSoftmaxMcu", "OpsSoftmaxDiv",
                                                   "OpsSoftmaxMcu2"]
    assert [op.type for op in chain] == ["Softmax", "Softmax_1", "Softmax_2", "Softmax_3", "Softmax_4"]
    assert [op._type_id for op in chain[1:]] == [5001, 5005, 5006, 5007]
    assert [op.shape for op in chain] == [[2, 3, 10], [6], [6], [2, 3, 10], [2, 3, 10]]
    assert {op.name for op in chain} == {"head/s"} and not any(op.need_expand for op in chain)
    # the row maxima ahead of the Softmax, which reads them as its second input
    maxima = ops.OpsBase.OPS_SEQUENCE[1]
    assert maxima.type == "SoftmaxAndLogBefore" and maxima.name == "head/s(row max)" and maxima.shape == [2, 3]
    assert list(s.input_ops) == [x, maxima] and list(maxima.input_ops) == [x] and list(maxima.output_ops) == [s]
    assert maxima in list(x.output_ops)
    assert list(ops.OpsBase.OPS_SEQUENCE[2:7]) == chain
    assert list(reader.input_ops) == [chain[-1]] and chain[-1].ref_op is chain[3] and chain[-1].size == 60 * 2


def test_an_mpw_softmax_of_run_time_data_refuses_before_placing_its_row_maxima(ops, settings, monkeypatch):
    # the row maxima reach the rows only through the NRE variant's scalar subtraction
    monkeypatch.setattr(ops.Config, "ACT_FUNC_USE_NPU", True)
    x = data_input(ops, "x", [2, 3, 10])
    s = settle(placed(ops, ops.OpsSoftmax, "head/s", x))
    before = list(ops.OpsBase.OPS_SEQUENCE)
    with pytest.raises(AssertionError, match=r"^\[ERROR\] head/s Softmax of run-time data with ACT_FUNC_USE_NPU true and "
                                             r"NRE false: its NPU form shifts each row by its maximum, which only the "
                                             r"NRE native library can; compile it with ACT_FUNC_USE_NPU false \(on the "
                                             r"MCU\) or with NRE true$"):
        s.zt_expand_ops()
    assert list(ops.OpsBase.OPS_SEQUENCE) == before and list(s.input_ops) == [x] and s.need_expand


def test_fused_shapes_and_values(ops, tf, settings):
    x = const(ops, tf, "x", [[1.0, 1.0]])
    mcu = settle(placed(ops, ops.OpsSoftmaxAndLogMcu, "m", x, attrs=[-1]))
    np.testing.assert_allclose(mcu.value, [-0.69314718, -0.69314718], rtol=1e-7)
    assert mcu.extra_attr("softmax_axis") == 1
    far = settle(placed(ops, ops.OpsSoftmaxAndLogMcu, "f", const(ops, tf, "y", [[0.0, -1000.0]]), attrs=[-1]))
    assert list(far.value) == [0.0, -np.inf]  # not clamped
    before = settle(placed(ops, ops.OpsSoftmaxAndLogBefore, "b", x, attrs=[-1]))
    npu = settle(placed(ops, ops.OpsSoftmaxAndLog, "n", x, before, attrs=[-1]))
    assert before.shape == [1] and before.value is None and before._exit_loop_offset is None
    assert npu.shape == [1, 2] and not npu.content_prepared  # the maximum step is never known
    one_axis = settle(placed(ops, ops.OpsSoftmaxAndLogBefore, "v", data_input(ops, "v7", [7]), attrs=[-1]))
    assert one_axis.shape == [] and one_axis.size == 2
    with pytest.raises(AssertionError, match=r"^\[ERROR\] n1 SoftmaxAndLog input_ops error!$"):
        placed(ops, ops.OpsSoftmaxAndLog, "n1", x, attrs=[-1]).gen_shape()
