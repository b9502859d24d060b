"""gen_op_cmd, update_weights and get_tmp_size, and the completion of requests."""

import pytest

import npu_compiler.d180.instr_gen as ig

GEN_OP_CMD_KEYS = {
    "MatMul": "MatMulCmd", "Conv2D": "Conv2DCmd", "DepthwiseConv2d": "DepthwiseConv2dCmd", "DeConv": "DeConvCmd",
    "Transpose": "TransposeCmd", "ElementWise": "ElementWiseCmd", "TensorVector": "TensorVectorCmd",
    "TensorScalar": "TensorScalarCmd", "TensorRScalar": "TensorRScalarCmd", "Active": "ActiveCmd", "Pool": "PoolCmd",
    "Copy": "CopyCmd", "Reduce": "ReduceCmd", "SquaredDifference": "SquaredDifferenceCmd",
    "Fp16ToFp32": "Fp16ToFp32Cmd", "Fp32ToInt16": "Fp32ToInt16Cmd", "Fp32ToInt8": "Fp32ToInt8Cmd",
    "Int16ToFp32": "Int16ToFp32Cmd", "Int8ToFp32": "Int8ToFp32Cmd", "Fp16ToInt16": "Fp16ToInt16Cmd",
    "Fp16ToInt8": "Fp16ToInt8Cmd", "Int16ToFp16": "Int16ToFp16Cmd", "Int8ToFp16": "Int8ToFp16Cmd",
    "MCU": "MCUCmd", "TIME": "TimeCmd", "FILL": "FillCmd", "BN": "BNCmd",
}


@pytest.mark.parametrize("key", ["Fill", "Time", "mcu", "Conv2DCmd", "", None])
def test_unknown_kind(key):
    with pytest.raises(AssertionError, match=r"^\[BUG\] gen_op_cmd can't find op: %s$" % key):
        ig.gen_op_cmd(key, {})


def test_update_weights_and_tmp_size_keys():
    with pytest.raises(AssertionError, match=r"^\[BUG\] update_weights can't find op: Transpose$"):
        ig.update_weights("Transpose", {})
    with pytest.raises(AssertionError):
        ig.get_tmp_size("Conv2D", {})


class Recorder:
    """Stands in for a command class: records the request it is given."""
    seen = []

    def gen_cmd(self, attrs):
        Recorder.seen.append(attrs)
        return (["op"], [1] * 17)

    update_weights = get_tmp_size = gen_cmd


@pytest.mark.parametrize("key", sorted(GEN_OP_CMD_KEYS))
def test_every_key_reaches_its_class(monkeypatch, key):
    Recorder.seen = []
    monkeypatch.setattr(ig, GEN_OP_CMD_KEYS[key], Recorder)
    attrs = {"calc_type": "Add"}
    assert ig.gen_op_cmd(key, attrs) == (["op"], [1] * 17)
    assert len(Recorder.seen) == 1


WEIGHTS_COMPLETED = {"weight_format": "int16", "data_format": "int16", "out_format": "int16",
                     "weight_scale": None, "bias_scale": None, "bias_format": "int16"}
TMP_COMPLETED = {"weight_format": "int16", "data_format": "int16", "out_format": "int16",
                 "data_scale": 1.0, "weight_scale": 1.0, "out_scale": 1.0}


# The weight and scratch entries complete a copy of the request too: update_weights keeps a
# missing scale None (fp16 codes) and gives the bias the weight's format.
@pytest.mark.parametrize("entry, key, cls, completed", [
    (ig.update_weights, "MatMul", "MatMulCmd", WEIGHTS_COMPLETED),
    (ig.update_weights, "Conv2D", "Conv2DCmd", WEIGHTS_COMPLETED),
    (ig.update_weights, "DepthwiseConv2d", "DepthwiseConv2dCmd", WEIGHTS_COMPLETED),
    (ig.update_weights, "DeConv", "DeConvCmd", WEIGHTS_COMPLETED),
    (ig.get_tmp_size, "MatMul", "MatMulCmd", TMP_COMPLETED),
    (ig.get_tmp_size, "Reduce", "ReduceCmd",
     {"weight_format": "HWIO", "data_format": "fp16", "out_format": "fp16", "data_scale": 1.0, "out_scale": 1.0}),
])
def test_weight_and_tmp_entries_complete_a_copy(monkeypatch, entry, key, cls, completed):
    Recorder.seen = []
    monkeypatch.setattr(ig, cls, Recorder)
    attrs = {"weight_format": "HWIO"}
    entry(key, attrs)
    assert Recorder.seen[0] == completed and attrs == {"weight_format": "HWIO"}


@pytest.mark.parametrize("key", sorted(GEN_OP_CMD_KEYS))
def test_every_command_class_is_built(key):
    # An empty request fails in the class's own reading of it, not as a missing body.
    with pytest.raises(Exception) as failure:
        ig.gen_op_cmd(key, {})
    assert not isinstance(failure.value, NotImplementedError)


def test_fresh_results_each_call():
    attrs = {"cmd_addr": 0, "time_id": 5}
    first = ig.gen_op_cmd("TIME", attrs)
    second = ig.gen_op_cmd("TIME", attrs)
    assert first == second and first[1] is not second[1]


def test_class_errors_pass_through():
    with pytest.raises(AssertionError, match=r"time_id cmd set overflow"):
        ig.gen_op_cmd("TIME", {"cmd_addr": 0, "time_id": 1 << 16})


# Request completion: one place, at the entry of gen_op_cmd, for both families of kinds.
@pytest.mark.parametrize("key, cls, attrs, completed", [
    # MAC-array kinds: missing formats and layout tags become "int16", missing scales 1.0.
    ("Conv2D", "Conv2DCmd", {"weight_format": "HWIO", "cmd_addr": 64},
     {"weight_format": "int16", "data_format": "int16", "out_format": "int16", "cmd_addr": 64,
      "data_scale": 1.0, "weight_scale": 1.0, "out_scale": 1.0}),
    ("MatMul", "MatMulCmd", {"weight_format": "OI", "data_format": "int8", "data_scale": 0.5, "out_scale": None},
     {"weight_format": "int16", "data_format": "int8", "out_format": "int16",
      "data_scale": 0.5, "weight_scale": 1.0, "out_scale": 1.0}),
    ("Transpose", "TransposeCmd", {}, {"data_format": "int16"}),
    # Op kinds: "fp16".
    ("ElementWise", "ElementWiseCmd", {"data1_format": "int8"},
     {"data0_format": "fp16", "data1_format": "int8", "out_format": "fp16",
      "data0_scale": 1.0, "data1_scale": 1.0, "out_scale": 1.0}),
    ("Active", "ActiveCmd", {"calc_type": "Relu"},
     {"calc_type": "Relu", "data_format": "fp16", "out_format": "fp16", "data_scale": 1.0, "out_scale": 1.0}),
    ("Active", "ActiveCmd", {"calc_type": "PRelu"},
     {"calc_type": "PRelu", "data0_format": "fp16", "data1_format": "fp16", "out_format": "fp16",
      "data0_scale": 1.0, "data1_scale": 1.0, "out_scale": 1.0}),
    ("FILL", "FillCmd", {}, {"out_format": "fp16"}),
    ("Fp32ToInt8", "Fp32ToInt8Cmd", {"out_scale": 0.25}, {"out_scale": 0.25, "data_scale": 1.0}),
])
def test_request_completion(monkeypatch, key, cls, attrs, completed):
    Recorder.seen = []
    monkeypatch.setattr(ig, cls, Recorder)
    before = dict(attrs)
    ig.gen_op_cmd(key, attrs)
    assert Recorder.seen[0] == completed
    assert attrs == before  # the caller's request is not changed


@pytest.mark.parametrize("key, cls, attrs", [
    ("Conv2D", "Conv2DCmd", {"data_format": "int8", "weight_format": "int8", "out_format": "int8",
                             "data_scale": 0.5, "weight_scale": 0.25, "out_scale": 2.0}),
    ("Copy", "CopyCmd", {"data_format": "int16", "out_format": "int8", "data_scale": 3.0, "out_scale": 4.0}),
    ("TIME", "TimeCmd", {"cmd_addr": 0, "time_id": 1}),
    # A format that is neither real nor a layout tag is left for the command class to refuse.
    ("Copy", "CopyCmd", {"data_format": "int4", "out_format": "fp16", "data_scale": 1.0, "out_scale": 1.0}),
])
def test_complete_requests_pass_unchanged(monkeypatch, key, cls, attrs):
    Recorder.seen = []
    monkeypatch.setattr(ig, cls, Recorder)
    ig.gen_op_cmd(key, attrs)
    assert Recorder.seen[0] is attrs
