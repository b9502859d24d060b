"""Operation: ids, the text form, the reference-aware fields and the hooks of the families to come."""
import numpy as np
import pytest
import torch

from tests.torch.torch_layers.test_namespace import CLASSES

HOOKS = ["gen_shape", "prepare_content", "set_ref_info", "update_weights", "acquire_tmp_size", "write_op_cmd"]


def test_first_operator_of_a_process_has_uid_0(python):
    out = python("from npu_compiler.v150 import torch_layers as tl\n"
                 "from npu_compiler.v120.reference_tracker import ReferenceTracker\n"
                 "t = ReferenceTracker()\nprint(tl.Operation.UID)\n"
                 "a = tl.Relu('a', [], {}, t); b = tl.Const('b', [], {}, t); c = tl.Conv2d('c', [], {}, t, False)\n"
                 "print(a.uid, b.uid, c.uid, a._gen_id(), tl.Operation.UID)")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "0", "1", "2", "3", "4"]


def test_text_form_and_fields_of_a_new_operator(tl, tracker, RefMode):
    attrs = {"k": 1}
    assert repr(tl.Const("w", [], {}, tracker)) == "(Name: w, OP: Const, Input: [], Shape: [])"
    w = tl.Operation("Const", "w", [], attrs, tracker)
    assert repr(tl.Operation("t", "n", ["a", "b"], {}, tracker)) == "(Name: n, OP: t, Input: ['a', 'b'], Shape: [])"
    assert w.attrs is attrs and w._reference_tracker is tracker and w.ref_mode is RefMode.NoRef
    assert (w.input_ops, w.output_ops, w._shape, w._size, w._io_type, w._value, w._hard_value) == \
        ([], [], [], 0, "", None, [])
    assert (w.cmd, w.cmd_type, w.cmd_addr, w.data_addr, w.tmp_addr, w.tmp_size) == ([], "", -1, -1, -1, 0)
    assert (w.layout_type, w.data_format, w.ro_type, w.ro_addr, w.ro_size, w.ro_value, w.ro_hard_value) == \
        ("", "", "", -1, 0, None, None)
    assert not w.is_content_prepared and not w.is_resident


def fp16_codes(values):
    return np.asarray(values, dtype=np.float32).astype(np.float16).view(np.uint16)


def test_value_of_an_operator_that_owns_it(tl, tracker):
    op = tl.Relu("r", [], {}, tracker)
    op.value = [1, 2, 3]
    assert op.value == [1, 2, 3] and op.size == 6
    assert list(op.hard_value) == list(fp16_codes([1, 2, 3]))
    op.value = np.array([[0.1, -2.5], [65504.0, 1e-8]])
    assert list(op.hard_value) == list(fp16_codes([0.1, -2.5, 65504.0, 1e-8])) and op.size == 8
    op.hard_value = []
    assert op.size == 8  # an empty form leaves the size
    op.hard_value = [1, 2, 3, 4, 5]
    assert op.size == 10


def test_a_form_the_compile_made_reads_as_one_read_only_array_until_the_next_assignment(tl, tracker):
    op = tl.Relu("r", [], {}, tracker)
    given = np.array([0.5, -3.0, 1000.0], dtype=np.float64)
    op.value = given
    assert op.value is given  # the object assigned, at every read
    codes = op.hard_value
    assert codes is op.hard_value and codes.dtype == np.uint16 and not codes.flags.writeable
    assert list(codes) == list(fp16_codes(given))
    with pytest.raises(ValueError):
        codes[0] = 0
    op.value = [2.0]
    assert op.hard_value is not codes and list(op.hard_value) == list(fp16_codes([2.0])) and list(codes)[0] == 0x3800
    op.ro_value = (1, 2)
    assert op.ro_value == (1, 2) and op.ro_hard_value is None


def linked_alias(tl, tracker, RefMode, mode):
    target = tl.Relu("target", [], {}, tracker)
    alias = tl.Reshape("alias", ["target"], {}, tracker)
    tracker.add_op(alias, target)
    alias.ref_mode = mode
    return target, alias


def test_value_lands_on_the_target_of_a_value_ref(tl, tracker, RefMode):
    target, alias = linked_alias(tl, tracker, RefMode, RefMode.ValueRef)
    alias._shape = [3, 1]
    target._shape = [1, 3]
    target.value = [1, 2, 3]
    # the values are the target's: the alias cannot write them
    with pytest.raises(AssertionError, match=r"^\[BUG\] alias is a view of target's values"):
        alias.value = [9, 9, 9]
    assert (alias._value, list(alias._hard_value), alias._size) == (None, [], 0)
    assert target.value == [1, 2, 3] and target.size == 6 and alias.value == [1, 2, 3] and alias.size == 6
    assert alias.shape == [3, 1]  # its own shape
    alias._update_prepared_info()  # from now on its value is its own
    assert alias.ref_mode is RefMode.NoRef and alias.is_content_prepared and alias.is_resident
    alias.value = [4.0]
    assert alias._value == [4.0] and target.value == [1, 2, 3]


@pytest.mark.parametrize("mode, shape_owner, value_owner, role_owner", [
    ("ShapeValueRef", "target", "target", "target"),
    ("ValueRef", "alias", "target", "target"),
    ("OptiValueRef", "alias", "alias", "target"),
])
def test_which_fields_forward(tl, tracker, RefMode, mode, shape_owner, value_owner, role_owner):
    target, alias = linked_alias(tl, tracker, RefMode, getattr(RefMode, mode))
    ops = {"target": target, "alias": alias}
    for name, op in ops.items():
        op._shape, op._size, op._value, op._io_type = [len(name)], len(name), [len(name)], name
        op._is_resident = op._is_content_prepared = name == "target"
    assert alias.shape == ops[shape_owner]._shape
    assert alias.value == ops[value_owner]._value and alias.size == ops[value_owner]._size
    assert alias.io_type == role_owner and alias.is_resident and alias.is_content_prepared
    alias.io_type = "in"
    assert ops[role_owner]._io_type == "in"


def test_input_content_prepared_and_get_op_by_name(tl, tracker):
    a, b, a2 = tl.Relu("a", [], {}, tracker), tl.Relu("b", [], {}, tracker), tl.Relu("a", [], {}, tracker)
    b._update_prepared_info()
    assert a.input_content_prepared([]) and a.input_content_prepared([b]) and not a.input_content_prepared([b, a])
    assert tl.get_op_by_name([b, a, a2], "a") is a
    with pytest.raises(AssertionError, match=r"^\[ERROR\] OP c cann't be find in npu graph!$"):
        tl.get_op_by_name([a, b], "c")


def build(tl, tracker, cls):
    klass = getattr(tl, cls)
    if cls in ("Conv2d", "DepthwiseConv2d", "TransposedConv2d", "Conv1d", "DepthwiseConv1d", "Linear"):
        return klass("n", [], {}, tracker, True)
    if cls in ("Add", "Mul", "Sub", "Div"):
        return klass("n", [], {}, "ElementWise", False, {"large_op_index": 0, "small_op_index": 1}, tracker)
    if cls in ("MatMulBase", "ArithBase"):
        return klass("X", "n", [], {}, tracker)
    if cls == "ReduceBase":
        return klass("ReduceSum", "n", [], {}, tracker)
    if cls == "UnitaryBase":
        return klass("Exp", "n", [], {}, tracker)
    return klass("n", [], {}, tracker)


BUILT = ("CompressInfo", "Operation", "Placeholder", "Const", "ZerosLike", "Permute", "Copy", "Fp16ToFp32",
         "Relu", "Relu6", "PRelu", "Selu", "Silu", "HardTanh", "Sigmoid", "Tanh", "ArithBase", "Add", "Mul", "Sub", "Div",
         "UnitaryBase", "Exp", "Log", "Sqrt", "Square", "Reciprocal", "Negative", "Rsqrt", "Abs", "Pow",
         "MaxPool2d", "AvgPool2d", "AdaptiveAvgPool2d", "UpSampleNearest", "ReduceBase", "ReduceSum", "ReduceMean",
         "Conv2d", "DepthwiseConv2d", "TransposedConv2d", "Conv1d", "DepthwiseConv1d",
         "MatMulBase", "MatMul", "MatMulBiasAdd", "Linear", "TempBatchNorm", "FusedBatchNorm", "SubGru", "Gru",
         "Pad", "Reshape", "Squeeze", "UnSqueeze", "Flatten", "FusedSlice", "Select", "Concat", "Split", "SubSplit")


@pytest.mark.parametrize("cls", [c for c in CLASSES if c not in BUILT])
def test_hooks_of_the_families_to_come_name_themselves(tl, tracker, cls):
    """Every hook a class supplies itself or takes from an intermediate base waits for its family."""
    op = build(tl, tracker, cls)
    klass = type(op)
    for hook in HOOKS:
        owner = next((k for k in klass.__mro__ if hook in vars(k)), None)
        if owner is None:
            assert hook == "gen_shape" and cls in ("TempBatchNorm", "TempSlice", "MatMulBase")
            assert not hasattr(op, hook)
        elif owner is tl.Operation:
            assert getattr(op, hook)() is None
        else:
            with pytest.raises(NotImplementedError, match=rf"^{owner.__name__}\.{hook}$"):
                getattr(op, hook)()


def test_layout_types_and_intermediate_bases(tl, tracker):
    layouts = {"Placeholder": "SpecForbidden", "ZerosLike": "LayoutIndependent", "Conv2d": "LayoutRelate",
               "MatMulBase": "", "MatMul": "Forbidden", "TempBatchNorm": "", "TempSlice": "", "Add": "LayoutIndependent",
               "ReduceMean": "LayoutIndependent", "Abs": "LayoutIndependent", "Copy": "SpecForbidden",
               "FusedBatchNorm": "LayoutRelate", "Gru": "Forbidden", "Select": "LayoutIndependent"}
    for cls, layout in layouts.items():
        op = build(tl, tracker, cls)
        assert (op.layout_type, op.op_type) == (layout, "X" if cls == "MatMulBase" else cls), cls
    assert tl.ReduceSum("s", [], {}, tracker).reduce_calc_func is torch.sum
    assert tl.ReduceSum.calc_reduce("ReduceMean") is torch.mean and tl.Exp.calc_unitary("Rsqrt") is torch.rsqrt
    with pytest.raises(AssertionError, match=r"^\[BUG\] Reduce OP type error: ReduceMax$"):
        tl.ReduceBase("ReduceMax", "n", [], {}, tracker)
    with pytest.raises(AssertionError, match=r"^\[BUG\] Unitary OP type error: Exp2$"):
        tl.UnitaryBase.calc_unitary("Exp2")
    add = build(tl, tracker, "Add")
    assert (add.cmd_op, add._need_expand_cmd, add.large_small_input_index) == \
        ("ElementWise", False, {"large_op_index": 0, "small_op_index": 1})
    info = tl.CompressInfo(1, 2, scale_f16=[3], bias_f16=[4])
    assert (info.mask_len, info.compress_len, info.scale_f16, info.bias_f16) == (1, 2, [3], [4])


def test_host_subclass_overrides_a_hook(tl, tracker):
    class Shaped(tl.Relu):
        def gen_shape(self):
            self._shape = [7]

    op = Shaped("s", [], {}, tracker)
    op.gen_shape()
    assert op.shape == [7]
    # a sibling's constructor takes no self of another class, as every method of the class
    with pytest.raises(TypeError, match="an object of class Relu6 is expected as self, not 'Shaped'"):
        tl.Relu6.__init__(op, "s", [], {}, tracker)


def test_links_are_live_views_of_the_ir_links(tl, tracker):
    from npu_compiler.v120.reference_tracker import Operator
    a, b, c = (tl.Operation("Relu", n, [], {}, tracker) for n in "abc")
    held = c.input_ops
    c.input_ops = (a, b)  # any sequence of operators
    b.output_ops.append(c)
    assert held == [a, b] and b.output_ops == [c] and a.output_ops == []
    assert Operator.__dict__["input_ops"].__get__(c) == [a, b]  # the IR's own links
    held.remove(a)
    assert c.input_ops == [b]
    with pytest.raises(TypeError, match="an operator is expected"):
        c.input_ops = [b, "a"]
    with pytest.raises(TypeError, match="an operator is expected"):
        held.append(None)
    assert c.input_ops == [b]
