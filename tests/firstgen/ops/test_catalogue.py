"""The operator classes of the catalogue: bases, constructors and hooks reachable from the host."""
import pytest


@pytest.mark.parametrize("name, base, type_, device, inputs", [
    ("OpsPlaceholder", "OpsBase", "Placeholder", "cpu", 0),
    ("OpsIdentity", "OpsRefSkipBase", "Identity", "skip", 1),
    ("OpsStopGradient", "OpsIdentity", "StopGradient", "skip", 1),
    ("OpsAdd", "OpsArith", "Add", "npu", 0),
    ("OpsSubConv", "OpsArithConv", "Sub_Conv", "cpu", 0),
    ("OpsSoftmaxMcu2", "OpsRefBase", "Softmax_4", "cpu", 0),
    ("OpsSplit_1", "OpsRefBase", "Split_1", "npu", 0),
    ("OpsDepthwiseConv2dNative", "OpsConv2DBase", "DepthwiseConv2dNative", "npu", 0),
    ("OpsConv2D_1", "OpsNCHW2NHWC", "Conv2D_1", "cpu", 0),
    ("OpsConcatBase", "OpsBase", "", "", 0),
    ("OpsNCHW2NHWC", "OpsBase", "", "", 0),
])
def test_class_rows(ops, name, base, type_, device, inputs):
    cls = getattr(ops, name)
    assert cls.__bases__ == (getattr(ops, base),) and cls.__module__ == "npu_compiler.d100.ops"
    op = cls("n", {})
    assert (op.type, op.device, op.input_num) == (type_, device, inputs)
    expected_id = ops.OptypeTable.get_op_type_id(type_) if type_ else None
    assert op.type_id == (-1 if expected_id is None else expected_id)


def test_conv2d_add_lookup_and_padding(ops):
    assert ops.OpsConv2DAdd.__mro__[:5] == (ops.OpsConv2DAdd, ops.OpsConv2D, ops.OpsConv2DBase, ops.OpsPadBase,
                                           ops.OpsBase)
    op = ops.OpsConv2DAdd("c", {})
    assert (op._pad_top, op._pad_left, op._pad_bottom, op._pad_right) == (0, 0, 0, 0)
    assert not hasattr(ops.OpsAdd("a", {}), "_pad_top")


@pytest.mark.parametrize("use_npu, device", [(True, "npu"), (False, "cpu")])
def test_activation_device_follows_settings(ops, monkeypatch, use_npu, device):
    monkeypatch.setattr(ops.Config, "ACT_FUNC_USE_NPU", use_npu)
    assert {cls("n", {}).device for cls in (ops.OpsSoftmax, ops.OpsSigmoid, ops.OpsTanh)} == {device}
    assert ops.OpsExp("n", {}).device == "npu"


def test_loop_frames(ops, monkeypatch):
    monkeypatch.setattr(ops.OpsBase, "FRAMES", {})
    first = ops.OpsEnter("net/while/enter", {})
    last = ops.OpsEnter("net/while/enter_1", {})
    whole = ops.OpsEnter("enter", {})
    assert ops.OpsBase.FRAMES == {"net/while": last, "enter": whole} and first is not last
    exit_op = ops.OpsExit("net/while/exit", {})
    assert exit_op._enter_op is last and exit_op.type == "Exit" and exit_op.device == "skip"
    with pytest.raises(AssertionError, match=r"^\[BUG\] Exit enter op and exit op are mismatch$"):
        ops.OpsExit("other/exit", {})


def test_placeholder_starts_unfixed(ops):
    assert ops.OpsPlaceholder("p", {})._const is False


def test_catalogue_classes_keep_base_hooks_and_host_overrides(ops, make):
    op = make("r", cls=ops.OpsRelu)
    assert op.gen_shape() is True and op.remove_unused_ops() == [] and op.can_be_merged() is False
    seen = []

    class Traced(ops.OpsMatMul):
        def gen_shape(self):
            seen.append(self.type)
            return True

    x = make("x")
    t = Traced("t", {})
    t.init([x], [], x, "AFTER")
    assert seen == ["MatMul"] and x.output_ops == [t]


def test_uids_are_shared_with_the_catalogue(ops):
    first = ops.OpsBase("a", {})
    second = ops.OpsShape("b", {})
    assert second.uid == first.uid + 1 == ops.OpsBase.UID - 1
