"""The operator classes of the catalogue: bases, constructors and hooks reachable from the host."""
import gc
import weakref

import pytest

# The classes no factory key gives: bases, and operators that expansions, merges and
# replacement rules create.
NOT_IN_FACTORY = """OpsBase OpsPadBase OpsRefBase OpsLoopWait OpsRefSkipBase OpsArith OpsArithConv OpsArith_2
    OpsAddConv OpsSubConv OpsMulConv OpsMaclaurinSeries OpsSoftmaxSum OpsSoftmaxMcu OpsSoftmaxDiv OpsSoftmaxMcu2
    OpsSliceBase OpsConcatBase OpsSplit_1 OpsConv2DBase OpsConv2DAdd OpsNCHW2NHWC OpsConv2D_1 OpsPoolBase
    OpsMaxPool_1 OpsAvgPool_1 OpsMcuTwoInputs OpsPow_1 OpsDiv_1 OpsDivConv OpsDiv_2 OpsTensorArrayV3_1
    OpsTensorArrayScatterV3_1 OpsGatherBase OpsReduce OpsSwitch_1 OpsJoin_1 OpsLogUpdate OpsUnpack_1
    OpsSoftmaxAndLogBefore OpsSoftmaxAndLog OpsSoftmaxAndLogMcu""".split()


def module_classes(ops):
    """The module's classes in creation order."""
    return [v for k, v in vars(ops).items() if k.startswith("Ops") and isinstance(v, type)]


def test_creation_order_and_bases(ops):
    classes = module_classes(ops)
    names = [c.__name__ for c in classes]
    assert len(classes) == 137 and names[0] == "OpsBase" and names[-1] == "OpsFactory"
    assert (names[1], names[58], names[59], names[135]) == ("OpsPadBase", "OpsPoolBase", "OpsMaxPool",
                                                            "OpsBatchToSpaceND")
    for i, cls in enumerate(classes[1:], start=1):
        assert all(base in classes[:i] for base in cls.__bases__ if base is not object), cls.__name__
        assert cls.__module__ == "npu_compiler.d100.ops" and cls.__qualname__ == cls.__name__
    factory_classes = {entry["obj"] for entry in ops.OpsFactory.OPS_MAP.values()}
    assert sorted(c.__name__ for c in classes[:-1] if c not in factory_classes) == sorted(NOT_IN_FACTORY)


@pytest.mark.parametrize("name, base, type_, device, inputs", [
    ("OpsPlaceholder", "OpsBase", "Placeholder", "cpu", 0),
    ("OpsIdentity", "OpsRefSkipBase", "Identity", "skip", 1),
    ("OpsStopGradient", "OpsIdentity", "StopGradient", "skip", 1),
    ("OpsAdd", "OpsArith", "Add", "npu", 2),
    ("OpsSubConv", "OpsArithConv", "Sub_Conv", "cpu", 1),
    ("OpsSoftmaxMcu2", "OpsRefBase", "Softmax_4", "cpu", 1),
    ("OpsSplit_1", "OpsRefBase", "Split_1", "npu", 1),
    ("OpsDepthwiseConv2dNative", "OpsConv2DBase", "DepthwiseConv2dNative", "npu", 2),
    ("OpsConv2D_1", "OpsNCHW2NHWC", "Conv2D_1", "cpu", 1),
    ("OpsConcatBase", "OpsBase", "", "", 0),
    ("OpsNCHW2NHWC", "OpsBase", "", "", 0),
    ("OpsPoolBase", "OpsBase", "", "npu", 1),
    ("OpsMaxPool", "OpsPoolBase", "MaxPool", "npu", 1),
    ("OpsAvgPool_1", "OpsNCHW2NHWC", "AvgPool_1", "cpu", 1),
    ("OpsRange", "OpsBase", "Range", "ignore", 3),
    ("OpsReshape", "OpsRefBase", "Reshape", "ignore", 2),
    ("OpsMcuTwoInputs", "OpsBase", "", "", 0),
    ("OpsLogicalXor", "OpsMcuTwoInputs", "LogicalXor", "cpu", 2),
    ("OpsLess", "OpsMcuTwoInputs", "Less", "cpu", 2),
    ("OpsEqual", "OpsMcuTwoInputs", "Equal", "npu", 2),
    ("OpsDivConv", "OpsBase", "Div_Conv", "cpu", 1),
    ("OpsDiv_2", "OpsRefBase", "Div_2", "cpu", 1),
    ("OpsRealDiv", "OpsDiv", "RealDiv", "cpu", 2),
    ("OpsTensorArrayScatterV3", "OpsRefBase", "TensorArrayScatterV3", "ignore", 4),
    ("OpsTensorArrayScatterV3_1", "OpsBase", "TensorArrayScatterV3_1", "cpu", 4),
    ("OpsGatherBase", "OpsBase", "", "", 0),
    ("OpsGatherV2", "OpsGatherBase", "GatherV2", "npu", 3),
    ("OpsRsqrt", "OpsMaclaurinSeries", "Rsqrt", "cpu", 1),
    ("OpsPad", "OpsPadBase", "Pad", "npu", 2),
    ("OpsSwitch_1", "OpsRefBase", "Switch_1", "ignore", 1),
    ("OpsJoin", "OpsBase", "Merge", "ignore", 0),
    ("OpsJoin_1", "OpsBase", "Merge_1", "npu", 1),
    ("OpsLogUpdate", "OpsRefBase", "Log_1", "cpu", 1),
    ("OpsAddN", "OpsBase", "AddN", "npu", 2),
    ("OpsSoftmaxAndLogBefore", "OpsBase", "SoftmaxAndLogBefore", "npu_cpu", 1),
    ("OpsSoftmaxAndLog", "OpsBase", "SoftmaxAndLog", "npu_cpu", 2),
    ("OpsConv2DBackpropInput", "OpsConv2DBase", "Conv2DBackpropInput", "npu", 3),
    ("OpsBatchToSpaceND", "OpsBase", "BatchToSpaceND", "cpu", 3),
])
def test_class_rows(ops, name, base, type_, device, inputs):
    cls = getattr(ops, name)
    assert cls.__bases__ == (getattr(ops, base),) and cls.__module__ == "npu_compiler.d100.ops"
    op = cls("n", [1] if name.startswith("OpsSoftmaxAndLog") else {"axis": 0} if name == "OpsPack" else {})
    assert (op.type, op.device, op.input_num) == (type_, device, inputs)
    expected_id = ops.OptypeTable.get_op_type_id(type_) if type_ else None
    assert op.type_id == (-1 if expected_id is None else expected_id)


@pytest.mark.parametrize("name, bases, lookup", [
    ("OpsDiv", "OpsMcuTwoInputs OpsArith", "OpsDiv OpsMcuTwoInputs OpsArith OpsBase"),
    ("OpsRealDiv", "OpsDiv", "OpsRealDiv OpsDiv OpsMcuTwoInputs OpsArith OpsBase"),
    ("OpsConv2DAdd", "OpsConv2D OpsPadBase", "OpsConv2DAdd OpsConv2D OpsConv2DBase OpsPadBase OpsBase"),
])
def test_two_base_classes_lookup(ops, name, bases, lookup):
    """The classes with two bases: their lookup order ends in OpsBase's own (the IR operator's)."""
    cls = getattr(ops, name)
    own = tuple(getattr(ops, n) for n in lookup.split())
    assert cls.__bases__ == tuple(getattr(ops, n) for n in bases.split())
    assert cls.__mro__ == own + ops.OpsBase.__mro__[1:]


def test_two_base_operators_are_one_operator_to_the_native_side(ops, make, link):
    """An operator of a two-base class is one OpsBase: its fields, the order, splicing, aliases
    and the text form reach the same object through either base."""
    x, y = make("x", "y")
    div = ops.OpsDiv("div", {})
    conv = ops.OpsConv2DAdd("conv", {})
    assert (conv._pad_top, conv._pad_left, conv._pad_bottom, conv._pad_right) == (0, 0, 0, 0)
    assert not hasattr(ops.OpsAdd("a", {}), "_pad_top")
    assert isinstance(conv, (ops.OpsConv2D, ops.OpsConv2DBase, ops.OpsPadBase))
    link(x, y)
    div.init([x], [y], x, "AFTER")
    conv.init([div], [y], div, "AFTER")
    assert ops.OpsBase.OPS_SEQUENCE == [x, div, conv, y]
    assert x.output_ops == [div] and div.output_ops == [conv] and y.input_ops == [conv]
    assert div.op_id == 1 and conv.op_id == 2 and div.type == "Div" and conv.type == "Conv2DAdd"
    # a Div copies by its row of the table, the merged convolution, a step the compiler
    # makes, by its row of the step table: neither aliases
    for a, b in ((div, conv), (conv, div)):
        copy = r"^\[BUG\] %s %s would be a view of %s, where the table of kinds makes it a copy$"
        with pytest.raises(AssertionError, match=copy % (a.name, a.type, b.name)):
            a.reference_register(b)
    assert div.ref_op is None and conv.ref_op is None and conv.ops_ref_self == div.ops_ref_self == []
    # a view of the merged convolution reaches it through either base
    view = ops.OpsIdentity("view", {})
    view.reference_register(conv)
    assert view.ref_op is conv and conv.ops_ref_self == [view]
    assert isinstance(view.ref_op, ops.OpsConv2D) and isinstance(view.ref_op, ops.OpsPadBase)
    assert "name: 1    div" in str(div) and "name: 2    conv" in str(conv)

    class Traced(ops.OpsRealDiv):
        def gen_shape(self):
            self._shape = [1, 2]
            return True

    t = Traced("t", {})
    t.init([conv], [], conv, "AFTER")
    assert t.shape == [1, 2] and t.type == "RealDiv" and conv.output_ops == [y, t]


def test_two_base_operators_enter_the_ir_maps_and_are_collected(ops):
    from npu_compiler.v150.dependency_tracker import DependencyTracker
    tracker = DependencyTracker()
    reader, producer = ops.OpsDiv("reader", {}), ops.OpsConv2DAdd("producer", {})
    tracker.add_op(reader, producer)
    assert tracker.get_dep_ops(reader)[0] is producer and tracker.get_inv_dep_ops(producer)[0] is reader
    reader.tracker = tracker
    view = ops.OpsIdentity("view", {})
    view.reference_register(producer)  # a view of the merged convolution, held in its list
    refs = [weakref.ref(reader), weakref.ref(producer), weakref.ref(tracker), weakref.ref(view)]
    del reader, producer, tracker, view
    gc.collect()
    assert [r() for r in refs] == [None, None, None, None]


def test_constructor_fields(ops, monkeypatch):
    assert all(cls("r", {})._keep_dims is None for cls in (ops.OpsReduce, ops.OpsSum, ops.OpsProd, ops.OpsMin))
    assert ops.OpsLogSoftmax("l", {}).extra_attr("axis") == -1
    assert ops.OpsSelect("s", {}).need_expand is False
    assert ops.OpsSoftmaxAndLogBefore.__doc__ == "\n    search N\n    "
    formula = "\n    log(softmax(x)) ==> x - bias - log(sum(exp(x-bias)))\n    "
    assert ops.OpsSoftmaxAndLog.__doc__ == ops.OpsSoftmaxAndLogMcu.__doc__ == formula
    assert ops.OpsLogSoftmax.__doc__ is None
    monkeypatch.setattr(ops.Config, "NPU_UNIT", "NPU64")
    assert ops.OpsFloorDiv("f", {}).type == "FloorDiv"


@pytest.mark.parametrize("cls, type_", [("OpsFloorDiv", "FloorDiv"), ("OpsFloorMod", "FloorMod")])
def test_floor_operators_need_the_64_unit(ops, monkeypatch, cls, type_):
    monkeypatch.setattr(ops.Config, "NPU_UNIT", "NPU32")
    with pytest.raises(AssertionError, match=rf"^\[ERROR\] net/f {type_} only supported on NPU64$"):
        getattr(ops, cls)("net/f", {})


@pytest.mark.parametrize("use_npu, device", [(True, "npu"), (False, "cpu")])
def test_activation_device_follows_settings(ops, monkeypatch, use_npu, device):
    monkeypatch.setattr(ops.Config, "ACT_FUNC_USE_NPU", use_npu)
    assert {cls("n", {}).device for cls in (ops.OpsSoftmax, ops.OpsSigmoid, ops.OpsTanh, ops.OpsPow, ops.OpsLog)} \
        == {device}
    assert ops.OpsExp("n", {}).device == "npu"


@pytest.mark.parametrize("use_npu, unit, device", [(True, "NPU32", "npu"), (True, "NPU64", "cpu"),
                                                   (False, "NPU32", "cpu")])
def test_sqrt_device_follows_settings(ops, monkeypatch, use_npu, unit, device):
    monkeypatch.setattr(ops.Config, "ACT_FUNC_USE_NPU", use_npu)
    monkeypatch.setattr(ops.Config, "NPU_UNIT", unit)
    assert ops.OpsSqrt("s", {}).device == device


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


def test_loop_frames_are_a_live_mapping(ops, monkeypatch):
    import collections.abc
    monkeypatch.setattr(ops.OpsBase, "FRAMES", {})
    frames = ops.OpsBase.FRAMES
    assert isinstance(frames, collections.abc.MutableMapping) and frames == {} and len(frames) == 0
    enter = ops.OpsEnter("a/b/enter", {})
    assert list(frames) == ["a/b"] and frames["a/b"] is enter and "a/b" in frames and 3 not in frames
    other = ops.OpsEnter("c/enter", {})
    frames["a/b"] = other  # an entry replaced keeps its place
    assert list(frames.items()) == [("a/b", other), ("c", other)] and frames.get("x", 7) == 7
    with pytest.raises(TypeError):
        frames["d"] = object()
    with pytest.raises(KeyError):
        frames["d"]
    del frames["a/b"]
    with pytest.raises(KeyError):
        del frames["a/b"]
    assert ops.OpsBase.FRAMES == {"c": other} and ops.OpsExit("c/exit", {})._enter_op is other
    frames.clear()
    with pytest.raises(AssertionError, match="mismatch"):
        ops.OpsExit("c/exit", {})
    ops.OpsBase.FRAMES = {"e": enter}
    assert dict(frames) == {"e": enter} and repr(frames).startswith("{'e': ")


def test_placeholder_starts_unfixed(ops):
    assert ops.OpsPlaceholder("p", {})._const is False


def test_catalogue_classes_keep_base_hooks_and_host_overrides(ops, make):
    op = make("r", cls=ops.OpsRefBase)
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


def test_every_class_reaches_its_own_operator(ops, link, monkeypatch):
    """The registered casts give each class's own OpsBase subobject: names, uids and the order
    read back through C++ for an operator of every class and of a host subclass."""
    class HostIdentity(ops.OpsIdentity):  # a kind that may alias (the table's view column)
        pass

    monkeypatch.setattr(ops.OpsBase, "FRAMES", {})
    monkeypatch.setattr(ops.Config, "NPU_UNIT", "NPU64")

    classes = module_classes(ops)[:-1] + [HostIdentity]
    # OpsExit finds OpsEnter's frame; a constant is decoded when it is made
    const_attrs = {"value": ops.tf.make_tensor_proto(0.0)}
    # a Pack needs its axis
    special = {ops.OpsConst: const_attrs, ops.OpsPack: {"axis": 0}}
    made = [cls(f"net/op{i}", special.get(cls, [1])) for i, cls in enumerate(classes)]
    for i, op in enumerate(made):
        op.gen_op_id()
        assert op.name == f"net/op{i}" and op.op_id == i
    assert len({op.uid for op in made}) == len(made)
    x = made[-1]
    link(made[0], x)
    x.reference_register(made[-2])
    assert x.ref_op is made[-2] and made[-2].ops_ref_self == [x] and "0    net/op0" in str(x)
    with pytest.raises(TypeError):
        x.reference_register("net/op0")
