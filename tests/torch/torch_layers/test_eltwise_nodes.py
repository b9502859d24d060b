"""The element-wise nodes: their records against torch's own results on the same data, their
converters' operators, and the arithmetic forms and operand records on traced graphs."""
import re

import numpy as np
import pytest
import torch

from tests.torch.conftest import infer, node_of, traced_graph

F = torch.nn.functional


def traced(fn, *examples):
    return traced_graph(fn, *examples)


ONE_INPUT = [
    ("aten::relu", F.relu, "Relu"), ("aten::relu6", F.relu6, "Relu6"), ("aten::selu", F.selu, "Selu"),
    ("aten::silu", F.silu, "Silu"), ("aten::sigmoid", torch.sigmoid, "Sigmoid"), ("aten::tanh", torch.tanh, "Tanh"),
    ("aten::exp", torch.exp, "Exp"), ("aten::log", torch.log, "Log"), ("aten::sqrt", torch.sqrt, "Sqrt"),
    ("aten::square", torch.square, "Square"), ("aten::reciprocal", torch.reciprocal, "Reciprocal"),
    ("aten::neg", torch.neg, "Neg"), ("aten::rsqrt", torch.rsqrt, "Rsqrt"), ("aten::abs", torch.abs, "Abs"),
    ("aten::zeros_like", torch.zeros_like, "ZerosLike"),
]


@pytest.mark.parametrize("kind, fn, op_type", ONE_INPUT)
def test_one_input_nodes_record_torchs_result_and_convert(tl, tracker, kind, fn, op_type):
    x = torch.tensor([[-1.5, 0.0, 0.25], [2.0, 4.0, -3.0]])
    graph = traced(fn, x)
    node = node_of(graph, kind)
    known = infer(tl, graph, [(x, True)])[node.output().debugName()]
    expected = fn(x).numpy()
    assert list(known) == ["value", "shape"] and known["shape"] == [2, 3]
    assert known["value"].dtype == expected.dtype
    np.testing.assert_array_equal(known["value"], expected)
    outputs = infer(tl, graph, [(x, False)])
    record = outputs[node.output().debugName()]
    assert record == {"value": None, "shape": [2, 3]}
    tl.OpsFactory.reference_tracker = tracker
    op = tl.OpsFactory.convert_and_create_op(kind, node, outputs)
    assert op.op_type == op_type and op.name == node.output().debugName()
    assert op.input_names == [next(graph.inputs()).debugName()]
    assert op.attrs == {"op_torch_shape": [2, 3]} and op.attrs["op_torch_shape"] is record["shape"]


def test_a_forwarded_input_is_named_by_the_value_behind_it(tl, tracker):
    x = torch.randn(1, 4)
    graph = traced(lambda x: torch.sigmoid(x.detach().contiguous()), x)
    outputs = infer(tl, graph, [(x, False)])
    op = tl._sigmoid(node_of(graph, "aten::sigmoid"), outputs, tracker)
    assert op.input_names == [next(graph.inputs()).debugName()]


def test_in_place_kinds_record_out_of_place(tl):
    x = torch.tensor([-1.0, 2.0])
    graph = traced(lambda x: F.relu(x * 1.0, inplace=True), x)
    outputs = infer(tl, graph, [(x, True)])
    node = node_of(graph, "aten::relu_")
    source = outputs[next(node.inputs()).debugName()]
    np.testing.assert_array_equal(outputs[node.output().debugName()]["value"], [0.0, 2.0])
    np.testing.assert_array_equal(source["value"], [-1.0, 2.0])


@pytest.mark.parametrize("lo, hi, op_type, attrs", [
    (0.0, 6.0, "Relu6", ["op_torch_shape"]), (0, 6, "Relu6", ["op_torch_shape"]),
    (0.0, 1.0, "HardTanh", ["min_val", "max_val", "op_torch_shape"]),
    (0, 3, "HardTanh", ["min_val", "max_val", "op_torch_shape"]),
])
def test_hardtanh_becomes_relu6_or_hardtanh(tl, tracker, lo, hi, op_type, attrs):
    x = torch.tensor([[-2.0, 0.5, 3.0, 8.0]])
    graph = traced(lambda x: F.hardtanh(x, lo, hi), x)
    node = node_of(graph, "aten::hardtanh")
    outputs = infer(tl, graph, [(x, True)])
    np.testing.assert_array_equal(outputs[node.output().debugName()]["value"], F.hardtanh(x, lo, hi).numpy())
    op = tl._hardtanh(node, outputs, tracker)
    assert op.op_type == op_type and list(op.attrs) == attrs
    assert op.attrs["op_torch_shape"] == [1, 4]
    if op_type == "HardTanh":
        assert (op.attrs["min_val"], op.attrs["max_val"]) == (lo, hi)


@pytest.mark.parametrize("lo, hi, message", [
    (-1.0, 1.0, r"^\[ERROR\] The aten::hardtanh operator only support min_val = 0!$"),
    (0.0, 6.7, r"^\[ERROR\] The aten::hardtanh node \S+ has max_val 6.7: the NPU clamps only at a whole max_val"),
    (0.0, 0.5, r"^\[ERROR\] The aten::hardtanh node \S+ has max_val 0.5: the NPU clamps only at a whole max_val"),
    (0, 0, r"^\[ERROR\] The aten::hardtanh node \S+ has max_val 0: the NPU clamps only at a whole max_val"),
])
def test_hardtanh_bounds_the_command_cannot_carry_are_refused(tl, tracker, lo, hi, message):
    x = torch.randn(1, 4)
    graph = traced(lambda x: F.hardtanh(x, lo, hi), x)
    outputs = infer(tl, graph, [(x, False)])
    with pytest.raises(AssertionError, match=message):
        tl._hardtanh(node_of(graph, "aten::hardtanh"), outputs, tracker)


def test_prelu_records_torchs_result_and_names_data_then_slope(tl, tracker):
    x = torch.randn(1, 2, 3)
    slope = torch.tensor([0.25, 0.5])
    graph = traced(lambda x: F.prelu(x, slope), x)
    node = node_of(graph, "aten::prelu")
    outputs = infer(tl, graph, [(x, True)])
    np.testing.assert_allclose(outputs[node.output().debugName()]["value"], F.prelu(x, slope).numpy())
    op = tl._prelu(node, outputs, tracker)
    data, weight = [v.debugName() for v in node.inputs()]
    assert op.op_type == "PRelu" and op.input_names == [data, weight]
    assert list(op.attrs) == ["alpha", "op_torch_shape"] and op.attrs["alpha"] is outputs[weight]["value"]
    assert infer(tl, graph, [(x, False)])[node.output().debugName()] == {"value": None, "shape": [1, 2, 3]}


@pytest.mark.parametrize("exponent", [2, 0.5, -1])
def test_pow_records_torchs_result_and_keeps_its_exponent(tl, tracker, exponent):
    x = torch.tensor([3.0, 0.25])
    graph = traced(lambda x: x ** exponent, x)
    node = node_of(graph, "aten::pow")
    outputs = infer(tl, graph, [(x, True)])
    np.testing.assert_array_equal(outputs[node.output().debugName()]["value"], (x ** exponent).numpy())
    op = tl._pow(node, outputs, tracker)
    assert op.op_type == "Pow" and op.attrs == {"exponent": exponent, "op_torch_shape": [2]}
    assert op.input_names == [next(graph.inputs()).debugName()]


def pow_node(tl, exponent):
    x = torch.randn(2, 2)
    graph = traced(lambda x: x ** 2, x)
    node = node_of(graph, "aten::pow")
    outputs = infer(tl, graph, [(x, False)])
    outputs[list(node.inputs())[1].debugName()]["value"] = exponent
    return node, outputs


def test_pow_array_exponent_of_one_element(tl, tracker):
    node, outputs = pow_node(tl, np.array([3.0], np.float32))
    assert tl._pow_info(node, outputs) == {"value": None, "shape": [2, 2]}
    op = tl._pow(node, outputs, tracker)
    assert op.attrs["exponent"] == 3.0 and type(op.attrs["exponent"]) is np.float32


@pytest.mark.parametrize("exponent, info_message, converter_message", [
    (True, "The input1 type of NPU pow operator is incorrect!", None),
    (None, "The input1 type of NPU pow operator is incorrect!", None),
    (np.float32(2.0), "The input1 type of NPU pow operator is incorrect!", None),
    (np.array([2.0, 3.0]), "When the input1 of NPU pow operator is a tensor, its shape must be [1]!",
     "When the NPU Pow operator's in1 is a tensor, its shape must be [1]!"),
    (np.array([[2.0]]), None, "When the NPU Pow operator's in1 is a tensor, its shape must be [1]!"),
])
def test_pow_exponents_the_npu_cannot_take_are_refused(tl, tracker, exponent, info_message, converter_message):
    node, outputs = pow_node(tl, exponent)
    if info_message:
        with pytest.raises(AssertionError, match="^" + re.escape("[ERROR] " + info_message) + "$"):
            tl._pow_info(node, outputs)
    if converter_message:
        with pytest.raises(AssertionError, match="^" + re.escape("[ERROR] " + converter_message) + "$"):
            tl._pow(node, outputs, tracker)


def test_zeros_records_float32_zeros_and_becomes_a_constant(tl, tracker):
    x = torch.randn(2, 3)
    graph = traced(lambda x: x + torch.zeros(2, 3), x)
    node = node_of(graph, "aten::zeros")
    outputs = infer(tl, graph, [(x, False)])
    record = outputs[node.output().debugName()]
    assert record["value"].dtype == np.float32 and record["shape"] == [2, 3] and not record["value"].any()
    op = tl._zeros(node, outputs, tracker)
    assert op.op_type == "Const" and op.input_names == [] and op.attrs["value"] is record["value"]
    assert list(op.attrs) == ["value", "op_torch_shape"]


def scalar_graph(kind, *constants):
    """A graph of one `kind` node over a tensor input and constant inputs."""
    g = torch._C.Graph()
    x = g.addInput()
    x.setDebugName("x")
    inputs = [x] + [g.insertConstant(c) for c in constants]
    node = g.create(kind, inputs)
    g.insertNode(node)
    node.output().setDebugName("out")
    return g, node


def constant_records(node, outputs):
    for value in list(node.inputs())[1:]:
        outputs[value.debugName()] = {"value": value.toIValue(), "shape": None}
    return outputs


@pytest.mark.parametrize("constants, record", [
    ((1,), {"value": 3, "shape": None}), ((-1,), {"value": 224, "shape": None}),
    ((None,), {"value": [1, 3, 224, 224], "shape": 4}), ((), {"value": [1, 3, 224, 224], "shape": 4}),
])
def test_size_records_one_entry_or_the_whole_list(tl, constants, record):
    graph, node = scalar_graph("aten::size", *constants)
    shape = [1, 3, 224, 224]
    outputs = constant_records(node, {"x": {"value": None, "shape": shape}})
    got = tl.OpsFactory.gen_op_info("aten::size", node, outputs)
    assert got == record and list(got) == ["value", "shape"]
    assert got["value"] == list(torch.empty(shape).size()) if record["shape"] else True
    if isinstance(got["value"], list):
        got["value"].append(0)
        assert outputs["x"]["shape"] == shape


@pytest.mark.parametrize("number, dtype", [(3, np.int64), (2.5, np.float64)])
def test_num_to_tensor_records_and_converts_a_one_element_array(tl, tracker, number, dtype):
    graph, node = scalar_graph("prim::NumToTensor")
    outputs = {"x": {"value": number, "shape": None}}
    record = tl._num_to_tensor_info(node, outputs)
    assert record["shape"] == [1] and record["value"].dtype == dtype and record["value"].tolist() == [number]
    outputs["out"] = record
    op = tl._num_to_tensor(node, outputs, tracker)
    assert op.op_type == "Const" and op.input_names == [] and op.attrs["value"].tolist() == [number]
    assert op.attrs["op_torch_shape"] is record["shape"]


def test_num_to_tensor_of_a_run_time_number_is_refused(tl, tracker):
    graph, node = scalar_graph("prim::NumToTensor")
    outputs = {"x": {"value": None, "shape": None}, "out": {"value": None, "shape": [1]}}
    message = r"^\[ERROR\] The number of the prim::NumToTensor node out is not known while compiling!$"
    with pytest.raises(AssertionError, match=message):
        tl._num_to_tensor_info(node, outputs)
    with pytest.raises(AssertionError, match=message):
        tl._num_to_tensor(node, outputs, tracker)


ARITH = [("aten::add", torch.add, "Add"), ("aten::sub", torch.sub, "Sub"), ("aten::mul", torch.mul, "Mul"),
         ("aten::div", torch.div, "Div")]


@pytest.mark.parametrize("kind, fn, op_type", ARITH)
def test_arithmetic_records_torchs_result_when_both_operands_are_known(tl, kind, fn, op_type):
    x, y = torch.tensor([[5.0, 7.0, 9.0]]), torch.tensor([[1.0], [2.0]])
    graph = traced(lambda x, y: fn(x, y), x, y)
    node = node_of(graph, kind)
    both = infer(tl, graph, [(x, True), (y, True)])[node.output().debugName()]
    np.testing.assert_array_equal(both["value"], fn(x, y).numpy())
    one = infer(tl, graph, [(x, True), (y, False)])[node.output().debugName()]
    assert one == {"value": None, "shape": [2, 3]}


def test_add_records_the_plain_sum_whatever_alpha_and_its_converter_refuses_alpha(tl, tracker):
    x, y = torch.tensor([1.0]), torch.tensor([1.0])
    graph = traced(lambda x, y: torch.add(x, y, alpha=2), x, y)
    node = node_of(graph, "aten::add")
    outputs = infer(tl, graph, [(x, True), (y, True)])
    np.testing.assert_array_equal(outputs[node.output().debugName()]["value"], [2.0])
    with pytest.raises(ValueError, match=re.escape("[ERROR] The NPU Add operator does not support the 'alpha' "
                                                   "parameter in torch.add if it is not equal to 1. This one has alpha 2.")):
        tl._add(node, outputs, tracker)
    graph = traced(lambda x, y: torch.sub(x, y, alpha=2), x, y)
    with pytest.raises(ValueError, match=re.escape("'alpha' parameter in torch.sub if")):
        tl._sub(node_of(graph, "aten::sub"), infer(tl, graph, [(x, True), (y, True)]), tracker)
    # a real factor as Python writes it, 2.0, not the integer torch's schema would round it to
    graph = traced(lambda x, y: torch.add(x, y, alpha=2.0), x, y)
    with pytest.raises(ValueError, match=re.escape("in torch.add if it is not equal to 1. This one has alpha 2.0.")):
        tl._add(node_of(graph, "aten::add"), infer(tl, graph, [(x, True), (y, True)]), tracker)


@pytest.mark.parametrize("small, large, known, form", [
    ([1, 1], [1, 8], False, ("TensorVector", True, False)),
    ([1, 1], [4, 1], False, ("ElementWise", True, False)),
    ([4, 1, 1], [4, 8, 8], True, ("ElementWise", False, True)),
    ([1, 8], [2, 8], True, ("TensorVector", False, False)),
])
def test_form_table(tl, small, large, known, form):
    value = np.ones(small, np.float32) if known else None
    assert tl.get_arith_instr_gen(large, small, small, large, value, 1, "Add") == form
    assert tl.get_arith_instr_gen(small, large, small, large, value, 0, "Mul") == form


def test_constant_tensors_that_do_not_broadcast_only_print(tl, capsys):
    form = tl.get_arith_instr_gen([1, 3, 4, 4], [1, 2, 4, 4], [1, 2, 4, 4], [1, 3, 4, 4], np.ones(1), 1, "Add")
    assert form == ("ElementWise", False, True)
    assert capsys.readouterr().out == ("[ERROR] Operator Add: When all inputs are tensor," + " " +
                                       "the shape of in0 and in1 must be the same!" + " " +
                                       "if not, in0 and in1 should be broadcastable," + " " +
                                       "but the current attempt to broadcast has failed." + " " +
                                       "in0: [1, 3, 4, 4]; in1: [1, 2, 4, 4].\n")


@pytest.mark.parametrize("kind, fn, op_type", ARITH)
def test_a_constant_one_element_first_operand(tl, tracker, kind, fn, op_type):
    x, c = torch.randn(1, 8), torch.tensor([3.0])
    graph = traced(lambda x: fn(c, x), x)
    node = node_of(graph, kind)
    outputs = infer(tl, graph, [(x, False)])
    names = [v.debugName() for v in list(node.inputs())[:2]]
    op = getattr(tl, "_" + op_type.lower())(node, outputs, tracker)
    assert op.op_type == op_type and op.input_names == names
    # the record stays as inference gave it; the converter states the layout it reads
    assert outputs[names[0]]["shape"] == [1] and outputs[names[0]]["value"].shape == (1,)
    laid = op.attrs["constant_read_layouts"][names[0]]
    assert laid["shape"] == [1, 1] and laid["value"].shape == (1, 1) and list(op.attrs["constant_read_layouts"]) == names[:1]
    reversed_scalar = op_type in ("Sub", "Div")
    assert (op.cmd_op, op._need_expand_cmd) == ("TensorRScalar" if reversed_scalar else "TensorScalar", False)
    assert op.large_small_input_index == {"large_op_index": 1, "small_op_index": 0}
    assert list(op.attrs) == (["alpha", "op_torch_shape", "constant_read_layouts"] if op_type in ("Add", "Sub")
                              else ["op_torch_shape", "constant_read_layouts"])


def test_the_lower_rank_constant_is_read_with_leading_ones_and_a_broadcast_constant_at_its_large_shape(tl, tracker):
    x = torch.randn(2, 3)
    c = torch.tensor([1.0, 2.0, 3.0])
    graph = traced(lambda x: x * c, x)
    node = node_of(graph, "aten::mul")
    outputs = infer(tl, graph, [(x, False)])
    name = list(node.inputs())[1].debugName()
    op = tl._mul(node, outputs, tracker)
    assert outputs[name]["shape"] == [3] and outputs[name]["value"].shape == (3,)  # the record as inference gave it
    laid = op.attrs["constant_read_layouts"][name]
    assert laid["shape"] == [1, 3] and laid["value"].shape == (1, 3)
    np.testing.assert_array_equal(laid["value"].ravel(), c.numpy())
    assert (op.cmd_op, op._need_expand_cmd) == ("TensorVector", False)

    x = torch.randn(4, 8, 8)
    c = torch.arange(4.0).reshape(4, 1, 1)
    graph = traced(lambda x: x - c, x)
    node = node_of(graph, "aten::sub")
    outputs = infer(tl, graph, [(x, False)])
    name = list(node.inputs())[1].debugName()
    op = tl._sub(node, outputs, tracker)
    assert (op.cmd_op, op._need_expand_cmd) == ("ElementWise", False)
    assert outputs[name]["shape"] == [4, 1, 1]
    laid = op.attrs["constant_read_layouts"][name]
    assert laid["shape"] == [4, 8, 8] and laid["value"].dtype == np.float32
    np.testing.assert_array_equal(x.numpy() - laid["value"], (x - c).numpy())

    # a run-time operand states no layout
    assert list(op.attrs["constant_read_layouts"]) == [name]


def test_broadcasting_both_operands_is_refused(tl, tracker):
    x = torch.randn(1, 3, 1)
    c = torch.randn(1, 1, 4)
    graph = traced(lambda x: x + c, x)
    outputs = infer(tl, graph, [(x, False)])
    node = node_of(graph, "aten::add")
    before = {k: dict(v) for k, v in outputs.items()}
    with pytest.raises(AssertionError) as refusal:
        tl._add(node, outputs, tracker)
    assert str(refusal.value) == ("[ERROR] NPU Add operator does not support broadcasting for all inputs." + " " +
                                  "in0:[1, 3, 1]; in1:[1, 1, 4]")
    assert outputs.keys() == before.keys() and all(outputs[k]["shape"] == before[k]["shape"] for k in outputs)
