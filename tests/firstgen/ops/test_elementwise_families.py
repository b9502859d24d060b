"""The element-wise families' operators on hand-built graphs: the fields their
constructors set, the forms their shape steps choose, the steps their expansions place,
and the commands and records they write (read back from the image)."""
import numpy as np
import pytest

from op_builders import const, data_input, placed, settle


def common(op, offset=0):
    """The operator placed in the common area at `offset`, as a producer is before its readers write."""
    op.addr_para.set_cpu_type(1)  # CPU_COMMON_ADDR
    op.addr_para.record(offset, -1, -1, op.size, 0, 0)
    return op


def test_constructors_set_their_fields(ops, settings, monkeypatch):
    monkeypatch.setattr(ops.Config, "NPU_UNIT", "NPU64")
    for cls in ("OpsAdd", "OpsSub", "OpsMul", "OpsBiasAdd", "OpsMaximum", "OpsLess", "OpsDiv", "OpsAddN",
                "OpsRelu", "OpsSqrt", "OpsNeg", "OpsReciprocal", "OpsFloorMod"):
        assert getattr(ops, cls)("n", {}).resident_mem is False, cls
    for cls in ("OpsRealDiv", "OpsPow", "OpsLogicalNot", "OpsAddConv", "OpsArith_2", "OpsDiv_2", "OpsLogUpdate"):
        assert getattr(ops, cls)("n", {}).resident_mem is True, cls
    assert [getattr(ops, c)("n", {}).need_expand for c in ("OpsAddConv", "OpsDiv_1", "OpsDivConv", "OpsDiv_2")] == \
        [True, True, True, False]
    assert ops.OpsDiv("d", {})._optimize is True


def test_floor_division_needs_the_64_unit(ops, settings, monkeypatch):
    monkeypatch.setattr(ops.Config, "NPU_UNIT", "NPU32")
    with pytest.raises(AssertionError, match=r"^\[ERROR\] fd FloorDiv only supported on NPU64$"):
        ops.OpsFloorDiv("fd", {})


@pytest.mark.parametrize("on_npu, unit, sigmoid, sqrt", [(True, "NPU64", "npu", "cpu"), (True, "NPU32", "npu", "npu"),
                                                         (False, "NPU32", "cpu", "cpu")])
def test_devices_follow_the_settings(ops, settings, monkeypatch, on_npu, unit, sigmoid, sqrt):
    monkeypatch.setattr(ops.Config, "ACT_FUNC_USE_NPU", on_npu)
    monkeypatch.setattr(ops.Config, "NPU_UNIT", unit)
    assert (ops.OpsSigmoid("s", {}).device, ops.OpsSqrt("q", {}).device) == (sigmoid, sqrt)


@pytest.mark.parametrize("nre, on_npu, expand", [(False, True, True), (True, True, False), (False, False, False)])
def test_log_asks_for_its_post_step_on_the_npu_outside_nre(ops, settings, monkeypatch, nre, on_npu, expand):
    monkeypatch.setattr(ops.Config, "NRE", nre)
    monkeypatch.setattr(ops.Config, "ACT_FUNC_USE_NPU", on_npu)
    assert ops.OpsLog("l", {}).need_expand is expand


def bias_add(ops, x, b, data_format):
    from tensorflow.core.framework import attr_value_pb2
    return placed(ops, ops.OpsBiasAdd, "b", x, b, attrs={"data_format": attr_value_pb2.AttrValue(s=data_format)})


def test_the_convolution_form_and_its_steps(ops, tf, settings):
    """NCHW BiasAdd [1, 16, 8, 8] + [16]: [64, 1, 16, 1], chosen; the moving step before it,
    the step behind it in its readers' place; [1, 4, 4, 8] + [8] is not the form."""
    x = common(data_input(ops, "x", [1, 16, 8, 8]))
    b = const(ops, tf, "bias", np.arange(16), shape=[16])
    op = bias_add(ops, x, b, b"NCHW")
    reader = placed(ops, ops.OpsRelu, "r", op)
    assert op.gen_shape() and op.device == "cpu_npu_cpu" and op.need_expand
    para, expand_op, data_op = op._get_conv_para_list()
    assert para == [64, 1, 16, 1] and expand_op is b and data_op is x
    op.zt_expand_ops()
    mover, behind = op.input_ops[1], op.output_ops[0]
    assert (mover.type, behind.type, op.need_expand) == ("Add_Conv", "Arith_2", False)
    assert list(ops.OpsBase.OPS_SEQUENCE)[-4:] == [mover, op, behind, reader]
    assert reader.input_ops[0] is behind and behind.ref_op is op and behind.size == op.size
    nhwc = settle(bias_add(ops, common(data_input(ops, "y", [1, 4, 4, 8])), const(ops, tf, "c", [1.0] * 8), b"NHWC"))
    assert nhwc.device == "cpu_npu" and not nhwc.need_expand


def test_the_convolution_form_is_withdrawn_for_a_model_input(ops, tf, settings):
    x = data_input(ops, "x", [2, 3, 3])
    op = settle(placed(ops, ops.OpsAdd, "a", x, const(ops, tf, "one", [1.0])))
    placed(ops, ops.OpsRelu, "r", op)
    op.zt_expand_ops()
    mover, behind = op.input_ops[1], op.output_ops[0]
    x.addr_para.set_cpu_type(ops.CPU_IN_ADDR)
    assert op.remove_unused_ops() == [mover, behind] and op.device == "cpu_npu"
    assert op.remove_unused_ops() == []


def test_the_convolution_form_writes_its_filter_block(ops, tf, settings, native_image):
    settings.FLOAT_SIZE = 4
    x = common(data_input(ops, "x", [2, 3, 3]))
    op = settle(placed(ops, ops.OpsAdd, "a", x, const(ops, tf, "one", [1.0])))
    op.zt_expand_ops()
    op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    op._calc_common_addr(1)
    (command,) = native_image.flush()[0]
    f = command["fields"]
    assert command["kind"] == "ARITH_BY_CONV" and command["append"] == 0
    assert f["params"] == [18, 1, 1] and f["constant"]["length"] == 10 and f["data"]["length"] == 18
    assert op._priv_attr == [1, 0, 0, 1, op.addr_para.common_offs] and op.size == 72 + 256


def test_the_division_chain(ops, tf, settings, native_image):
    """[3, 3] / [1]: Div_1, Div, Div_2; [4, 4] / [1] at FLOAT_SIZE 2: one multiplier over 16
    at 0.0, the size from 32 to 160; [2, 4] / [1]: the MCU."""
    small = settle(placed(ops, ops.OpsDiv, "d8", common(data_input(ops, "a", [2, 4])), const(ops, tf, "k", [2.0])))
    assert (small.device, small.need_expand, small._optimize) == ("cpu_npu", False, False)
    nine = settle(placed(ops, ops.OpsDiv, "d9", common(data_input(ops, "b", [3, 3])), const(ops, tf, "m", [2.0])))
    assert nine.device == "cpu_npu_cpu" and nine.need_expand
    nine.zt_expand_ops()
    assert [o.type for o in list(ops.OpsBase.OPS_SEQUENCE)[-3:]] == ["Div_1", "Div", "Div_2"]
    op = settle(placed(ops, ops.OpsDiv, "d", common(data_input(ops, "c", [4, 4])), const(ops, tf, "n", [2.0])))
    op.zt_expand_ops()
    op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    assert op.size == 32
    op._calc_common_addr(1)
    (command,) = native_image.flush()[0]
    assert command["kind"] == "ONEMULTIPLIER" and command["fields"]["factor"] == 0 and command["append"] == 0
    assert command["fields"]["input"]["length"] == 16 and op.size == 160


def test_pow_writes_one_fit_a_run(ops, tf, settings, native_image, monkeypatch):
    """Exponents [2, 2, 3, 3, 3] at FLOAT_SIZE 4: calls at +0 (length 2, index 2.0) and +8
    (length 3, index 3.0)."""
    monkeypatch.setattr(ops.Config, "ACT_FUNC_USE_NPU", True)
    settings.FLOAT_SIZE = 4
    x = common(data_input(ops, "x", [5]), 64)
    op = settle(placed(ops, ops.OpsPow, "p", x, const(ops, tf, "e", [2, 2, 3, 3, 3])))
    assert op.device == "npu" and not op.need_expand
    op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    op._calc_common_addr(0)
    commands = native_image.flush()[0]
    runs = [(c["fields"]["input"]["offset"] - 64, c["fields"]["input"]["length"], c["fields"]["para"]["index"])
            for c in commands]
    assert runs == [(0, 2, 2.0), (8, 3, 3.0)]
    assert [c["append"] for c in commands] == [0, 1]


def test_fitted_commands_send_their_fit_once(ops, tf, settings, native_image, nc):
    x = common(data_input(ops, "x", [4]))
    first, second = (settle(placed(ops, ops.OpsRelu, n, x)) for n in ("r1", "r2"))
    relu6 = settle(placed(ops, ops.OpsRelu6, "r6", x))
    for op in (first, second, relu6):
        op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
        op._calc_common_addr(1)
    commands = native_image.flush()[0]
    para = [c["fields"]["para"] for c in commands]
    assert para[0]["rank"] == 2 and list(np.nonzero(para[0]["p_value"])[0]) == [13, 25]
    # -65500 in fp16, and the +inf through which holding passes an infinite input
    assert list(para[0]["span"].view(np.float16)) == [-65504, 0, 0, np.inf]
    assert para[2]["p_value"][24] == 6.0 and not para[2]["p_value"][25:].any()


@pytest.mark.parametrize("nre, span", [(True, [-32, -8, 0.266111, 7]), (False, [-32, -8, 0.266111, 32])])
def test_sigmoid_fit_of_each_variant(ops, settings, native_image, monkeypatch, nre, span):
    monkeypatch.setattr(ops.Config, "NRE", nre)
    monkeypatch.setattr(ops.Config, "ACT_FUNC_USE_NPU", True)
    op = settle(placed(ops, ops.OpsSigmoid, "s", common(data_input(ops, "x", [4]))))
    op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    op._calc_common_addr(0)
    # its own fit, then the fit below -8 (squared twice) added to it
    commands = native_image.flush()[0]
    assert [c["kind"] for c in commands] == ["MACLAURIN", "MACLAURIN", "MUL", "MUL", "ADD"]
    command = commands[0]
    sent = command["fields"]["para"]["span"].view(np.float16).astype(np.float32)
    np.testing.assert_allclose(sent, np.float16(span), rtol=1e-3)


def test_neg_multiplies_by_minus_one(ops, settings, native_image):
    settings.FLOAT_SIZE = 4
    op = settle(placed(ops, ops.OpsNeg, "n", common(data_input(ops, "x", [3, 3]))))
    op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    assert op.size == 36
    op._calc_common_addr(1)
    (command,) = native_image.flush()[0]
    assert command["kind"] == "ONEMULTIPLIER" and command["fields"]["factor"] == 0xBC00 and command["append"] == 0
    assert op.size == 292 and op.device == "npu"


@pytest.mark.parametrize("a, b, words", [
    ([2, 3], [3], lambda a0, a1, c: [1, a0, c]),
    ([3], [2, 3], lambda a0, a1, c: [65536, c, a1]),
    ([1, 3], [2, 1], lambda a0, a1, c: [65537, c, c + 6 * 2]),
])
def test_mcu_words(ops, settings, native_image, a, b, words):
    x, y = common(data_input(ops, "x", a), 0), common(data_input(ops, "y", b), 64)
    op = settle(placed(ops, ops.OpsMaximum, "m", x, y))
    assert op.device == "cpu_npu"
    op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    op._calc_common_addr(0)
    assert op._priv_attr == words(0, 64, op.addr_para.common_offs)
    (command,) = native_image.flush()[0]
    assert command["kind"] == "MCU" and command["fields"]["op_type_id"] == op.type_id


def test_addn_refuses_inputs_of_another_count(ops, settings):
    x, y = data_input(ops, "x", [2, 3]), data_input(ops, "y", [3])
    op = placed(ops, ops.OpsAddN, "sum", x, y)
    with pytest.raises(AssertionError, match=r"^\[ERROR\] sum AddN input 1 of shape \[3\]"):
        op.gen_shape()


def expanded_softmax(ops, tf, monkeypatch):
    # the row-maximum shift is the NRE variant's (under MPW the expansion refuses)
    monkeypatch.setattr(ops.Config, "NRE", True)
    monkeypatch.setattr(ops.Config, "ACT_FUNC_USE_NPU", True)
    return settle(placed(ops, ops.OpsSoftmax, "s", data_input(ops, "x", [2, 3])))


def expanded_division(ops, tf, monkeypatch):
    return settle(placed(ops, ops.OpsDiv, "d9", common(data_input(ops, "b", [3, 3])), const(ops, tf, "m", [2.0])))


def expanded_power(ops, tf, monkeypatch):
    monkeypatch.setattr(ops.Config, "ACT_FUNC_USE_NPU", True)
    return settle(placed(ops, ops.OpsPow, "p", common(data_input(ops, "x", [1, 3])),
                         const(ops, tf, "e", [[2, 2, 3], [3, 3, 2]])))


def expanded_logarithm(ops, tf, monkeypatch):
    monkeypatch.setattr(ops.Config, "NRE", False)
    monkeypatch.setattr(ops.Config, "ACT_FUNC_USE_NPU", True)
    return settle(placed(ops, ops.OpsLog, "l", data_input(ops, "x", [4])))


def expanded_addition(ops, tf, monkeypatch):
    return settle(bias_add(ops, common(data_input(ops, "x", [1, 16, 8, 8])),
                           const(ops, tf, "bias", np.arange(16), shape=[16]), b"NCHW"))


@pytest.mark.parametrize("build, made", [
    (expanded_softmax, ["SoftmaxAndLogBefore", "Softmax_1"]),  # the row maxima ahead, the chain's next step
    (expanded_division, ["Div_1", "Div_2"]),
    (expanded_power, ["Pow_1"]),
    (expanded_logarithm, ["Log_1"]),  # OpsLogUpdate
    (expanded_addition, ["Add_Conv", "Arith_2"]),
], ids=["Softmax", "Div", "Pow", "Log", "Add"])
def test_an_expansion_answers_what_it_made_in_placing_order(ops, tf, settings, monkeypatch, build, made):
    op = build(ops, tf, monkeypatch)
    assert op.need_expand
    before = list(ops.OpsBase.OPS_SEQUENCE)
    answered = op.zt_expand_ops()
    assert [o.type for o in answered] == made and not op.need_expand
    assert sorted(map(id, answered)) == sorted(id(o) for o in ops.OpsBase.OPS_SEQUENCE if o not in before)
    assert ops.OpsRelu("r", {}).zt_expand_ops() is None  # an operator that expands into nothing


def test_pow_fit_parameters_come_in_the_records_types(ops, tf, settings, native_image, monkeypatch):
    import ctypes
    monkeypatch.setattr(ops.Config, "ACT_FUNC_USE_NPU", True)
    span, coefficients = ops.OpsPow("p", {})._gen_maclaurin_para(2)
    assert isinstance(span, ctypes.Array) and span._type_ is ops.Config.CTYPES_FLOAT is ctypes.c_uint16
    assert list(span) == [56320, 48128, 15360, 23552]  # -256, -1, 1, 256 as fp16 codes: held where x ** 2 leaves fp16
    assert isinstance(coefficients, ctypes.Array) and coefficients._type_ is ctypes.c_float and len(coefficients) == 36
    assert list(coefficients) == ([0, 0, 1] + [0] * 9) * 3  # x ** 2 itself
    # the native record of a Pow over [1, 3] carries the same converted span
    x = common(data_input(ops, "x", [3]), 64)
    op = settle(placed(ops, ops.OpsPow, "q", x, const(ops, tf, "e", [2.0, 2.0, 2.0])))
    op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    op._calc_common_addr(0)
    (command,) = native_image.flush()[0]
    assert list(command["fields"]["para"]["span"]) == [56320, 48128, 15360, 23552]
