"""The three factory tables, the supported-operator listing and both factories."""
import pytest
import torch

from tests.torch.conftest import trace, traced_graph

NO_CONVERTER = ["aten::detach", "aten::dropout", "aten::contiguous", "aten::size", "aten::Int", "aten::to",
                "aten::floor"]
SHARED = [("aten::relu", "aten::relu_"), ("aten::silu", "aten::silu_"), ("aten::hardtanh", "aten::hardtanh_"),
          ("aten::constant_pad_nd", "aten::pad"), ("aten::reshape", "aten::view"), ("aten::add", "aten::add_"),
          ("aten::sub", "aten::sub_")]


def test_node_kind_table(tl):
    table = tl.OpsFactory.TORCH_ATEN_OPS_MAP
    kinds = list(table)
    assert len(kinds) == 65 and kinds[0] == "aten::_convolution" and kinds[-1] == "aten::floor"
    assert kinds[58:] == NO_CONVERTER
    assert all(table[k]["func"] is None for k in NO_CONVERTER)
    assert all(callable(table[k]["func"]) for k in kinds[:58])
    assert all(list(e) == ["func", "info", "note", "bytes", "operands"] and e["note"] == "" for e in table.values())
    # what each kind's output is of its input's bytes: views, ranges, reorderings; the rest computed
    bytes_of = {k: e["bytes"] for k, e in table.items() if e["bytes"]}
    assert bytes_of == {**dict.fromkeys(["aten::flatten", "aten::reshape", "aten::squeeze", "aten::unsqueeze",
                                         "aten::view"], "in order"),
                        **dict.fromkeys(["aten::slice", "aten::select", "aten::split_with_sizes", "aten::split",
                                         "aten::narrow", "aten::chunk"], "range"),
                        **dict.fromkeys(["aten::permute", "aten::transpose", "aten::t"], "reordered")}
    # the roles of the operands of each kind that reads a constant in a role of its own, and how
    arith = [("operand", "value"), ("operand", "value")]
    operands_of = {k: e["operands"] for k, e in table.items() if e["operands"]}
    assert operands_of == {
        "aten::_convolution": [("data", "run time"), ("kernel", "laid out"), ("bias", "laid out")],
        "aten::linear": [("data", "run time"), ("weight", "laid out"), ("bias", "laid out")],
        "aten::matmul": [("data", "run time"), ("weight", "laid out")],
        "aten::prelu": [("data", "run time"), ("slope", "laid out")],
        "aten::batch_norm": [("data", "run time"), ("scale", "folded"), ("shift", "folded"), ("mean", "folded"),
                             ("variance", "folded")],
        "aten::gru": [("data", "run time"), ("initial state", "value"), ("weights", "laid out")],
        **dict.fromkeys(["aten::add", "aten::add_", "aten::mul", "aten::sub", "aten::sub_", "aten::rsub",
                         "aten::div"], arith)}
    for plain, other in SHARED:
        assert table[other]["func"] is table[plain]["func"] and table[other]["info"] is table[plain]["info"]
    assert table["aten::relu"]["func"] is tl._relu and table["aten::sub"]["info"] is tl._status_info
    assert table["aten::rsub"]["func"] is tl._rsub and table["aten::rsub"]["info"] is tl._rsub_info
    assert len({e["func"] for e in table.values()} - {None}) == 51
    assert len({e["info"] for e in table.values()}) == 58
    for missing in ("prim::Constant", "aten::mul_", "aten::int"):
        assert missing not in table


def test_npu_type_table_builds_each_type(tl, tracker):
    table = tl.NpuOpsFactory.NPU_OPS_MAP
    assert len(table) == 50 and list(table)[-1] == "AdaptiveAvgPool2d"
    assert "Neg" in table and "Negative" not in table and table["Neg"]["class"] is tl.Negative
    tl.NpuOpsFactory.set_reference_tracker(tracker)
    longer = {"Conv2d", "DepthwiseConv2d", "TransposedConv2d", "Conv1d", "DepthwiseConv1d", "Linear",
              "Add", "Mul", "Sub", "Div"}
    for op_type, entry in table.items():
        assert list(entry) == ["class"]
        if op_type in longer:
            with pytest.raises(TypeError):  # the constructor wants more than the four common values
                tl.NpuOpsFactory.create_op_directly(op_type, "n", [], {})
            continue
        attrs = {}
        op = tl.NpuOpsFactory.create_op_directly(op_type, "n", ["a"], attrs)
        assert type(op) is entry["class"] and op.op_type == op_type
        assert op.attrs is attrs and op._reference_tracker is tracker


@pytest.mark.parametrize("op_type", ["Silu", "Negative", "conv2d", "Placeholder", "TempSlice"])
def test_create_op_directly_refuses_unknown_types(tl, tracker, op_type):
    tl.NpuOpsFactory.set_reference_tracker(tracker)
    with pytest.raises(AssertionError, match=rf"^\[ERROR\] NPU Compiler does not support type {op_type} operator!$"):
        tl.NpuOpsFactory.create_op_directly(op_type, "n", [], {})


def test_negative_is_built_for_neg(tl, tracker):
    tl.NpuOpsFactory.set_reference_tracker(tracker)
    op = tl.NpuOpsFactory.create_op_directly("Neg", "n", ["x"], {})
    assert type(op) is tl.Negative and op.op_type == "Neg" and op.layout_type == "LayoutIndependent"
    assert op.calc_func is torch.negative


def test_operator_notes_listing(tl):
    table = tl.OpsFactory.get_ops_note()
    assert table.field_names == ["VAND_OPS (PYTORCH)", "SUPPORT_TORCH_API", "NOTE"]
    assert all(table.align[f] == "l" for f in table.field_names)
    rows = table.rows
    assert len(rows) == 42 and rows[0][0] == "Conv2d" and rows[-1][0] == "Gru"
    names = [r[0] for r in rows]
    assert names.index("Neg") == names.index("Reciprocal") + 1 == names.index("Rsqrt") - 1
    by_name = {r[0]: r for r in rows}
    assert by_name["AvgPool2d"][2] == by_name["MaxPool2d"][2] and by_name["AvgPool2d"][2].count("- MaxPool2d") == 7
    assert by_name["Pad"][1].splitlines()[3] == "4. torch.nn.functional.batch_norm"
    assert by_name["Log"][2] == "Returns a new tensor with the natural logarithm of the elements of input."
    assert by_name["Add"][1] == "1. torch.add\n2.  + operator\n"
    assert sum(1 for r in rows if r[2]) == 16
    assert "| Conv2d             | 1. torch.nn.Conv2d" in table.get_string()


class WithBias(torch.nn.Module):
    def __init__(self, bias):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 4, 3, bias=bias)

    def forward(self, x):
        return torch.nn.functional.relu(self.conv(x).detach().contiguous())


def nodes_of(graph, kind):
    return [n for n in graph.nodes() if n.kind() == kind]


def test_unsupported_kind_names_kind_and_first_output(tl, tracker):
    graph = traced_graph(lambda x: torch.nn.functional.gelu(x), torch.randn(2, 3))
    (node,) = nodes_of(graph, "aten::gelu")
    out = next(node.outputs()).debugName()
    with pytest.raises(AssertionError, match=rf"^\[ERROR\] NPU Complier does not support type aten::gelu operator, "
                                             rf"name: {out}$"):
        tl.OpsFactory.gen_op_info("aten::gelu", node, {})
    tl.OpsFactory.set_reference_tracker(tracker)
    with pytest.raises(AssertionError, match=r"^\[ERROR\] NPU Complier does not support type aten::gelu operator$"):
        tl.OpsFactory.convert_and_create_op("aten::gelu", node, {})
    with pytest.raises(TypeError):  # a kind without converter has nothing to call
        tl.OpsFactory.convert_and_create_op("aten::detach", node, {})


@pytest.mark.parametrize("is_module", [True, False])
def test_placeholders_of_the_graph_inputs(tl, tracker, is_module):
    module = trace(WithBias(True), torch.randn(1, 3, 8, 8))
    graph = module.graph
    values = list(graph.inputs())
    outputs = {v.debugName(): {"shape": [1, 3, 8, 8], "value": None, "index": i, "npu_input_shape": [1, 8, 8, 3],
                               "transpose_dim": [0, 2, 3, 1]} for i, v in enumerate(values)}
    tl.OpsFactory.set_reference_tracker(tracker)
    ops = tl.OpsFactory.convert_and_create_placeholder_ops(graph.param_node(), outputs, is_module)
    expected = values[1:] if is_module else values
    assert [op.name for op in ops] == [v.debugName() for v in expected]
    for op, v in zip(ops, expected):
        record = outputs[v.debugName()]
        assert type(op) is tl.Placeholder and op.input_names == [] and op._reference_tracker is tracker
        assert op.attrs == {"op_torch_shape": record["shape"], "input_ops_index": record["index"],
                            "npu_input_shape": record["npu_input_shape"], "transpose_dim": record["transpose_dim"]}
    with pytest.raises(KeyError, match="npu_input_shape"):
        del outputs[values[-1].debugName()]["npu_input_shape"]
        tl.OpsFactory.convert_and_create_placeholder_ops(graph.param_node(), outputs, is_module)


def seed_records(graph, example):
    """The records a driver seeds: the graph input, and the parameters and constants it records itself."""
    module, data = list(graph.inputs())
    outputs = {module.debugName(): {"value": None, "shape": None},
               data.debugName(): {"value": None, "shape": list(example.shape)}}
    for node in graph.nodes():
        if node.kind() in ("prim::Constant", "prim::GetAttr"):
            outputs[node.output().debugName()] = {"value": None, "shape": None}
    return outputs


@pytest.mark.parametrize("bias", [True, False])
def test_a_detach_chain_resolves_to_its_producer(tl, bias):
    example = torch.randn(1, 3, 8, 8)
    graph = traced_graph(WithBias(bias), example)
    outputs = seed_records(graph, example)
    (conv,) = nodes_of(graph, "aten::_convolution")
    conv_out = conv.output().debugName()
    outputs[conv_out] = {"value": None, "shape": list(WithBias(bias)(example).shape)}
    for kind in ("aten::detach", "aten::contiguous"):
        (node,) = nodes_of(graph, kind)
        record = tl.OpsFactory.gen_op_info(kind, node, outputs)
        source = next(node.inputs()).debugName()
        assert list(record) == ["value", "shape", "ref_op_name"] and record["ref_op_name"] == source
        assert record["value"] is None and record["shape"] == outputs[source]["shape"]
        outputs[node.output().debugName()] = record
    (relu,) = nodes_of(graph, "aten::relu")
    relu_input = next(relu.inputs()).debugName()
    assert tl.real_name_search(relu_input, outputs) == [conv_out]
    names, has_biasadd = tl._whether_has_biasadd(list(conv.inputs()), outputs)
    assert has_biasadd is bias and len(names) == (3 if bias else 2)
    assert names == [v.debugName() for v in list(conv.inputs())[:len(names)]]


def test_pass_through_record_follows_torch(tl):
    value = torch.arange(6.0).reshape(2, 3)
    graph = traced_graph(lambda x: x.detach(), value)
    (node,) = nodes_of(graph, "aten::detach")
    source = next(node.inputs()).debugName()
    record = tl._detach_info(node, {source: {"value": value.numpy(), "shape": [5]}})
    assert (record["value"] == value.detach().numpy()).all() and record["shape"] == [2, 3]  # the value decides


def test_real_name_search_through_pieces_and_forwards(tl):
    outputs = {"x": {"value": None, "shape": [1]}, "a": {"ref_op_name": "c"}, "c": {"value": None},
               "b": {"value": None}, "split": {"names": ["a", "b"]}, "d2": {"ref_op_name": "d1"},
               "d1": {"ref_op_name": "x"}, "loop": {"ref_op_name": "loop"}}
    assert tl.real_name_search("split", outputs) == ["c", "b"]
    assert tl.real_name_search("d2", outputs) == ["x"]
    with pytest.raises(AssertionError, match=r"^\[ERROR\] Never should be here!$"):
        tl.real_name_search("x", outputs)
    with pytest.raises(AssertionError, match="refer back"):
        tl.real_name_search("loop", outputs)


def test_bias_of_another_type_is_refused(tl):
    graph = traced_graph(lambda x: x + 1, torch.randn(2))
    value = next(graph.inputs())

    class IntValue:
        def type(self):
            return torch._C.IntType.get()
    with pytest.raises(ValueError, match=r"^\[ERROR\] The type of torch._C.Value int is not supported!$"):
        tl._whether_has_biasadd([value, value, IntValue()], {})


def test_constants_and_tracker_slots(tl, tracker):
    from npu_compiler.v120.reference_tracker import ReferenceTracker
    for factory in (tl.OpsFactory, tl.NpuOpsFactory):
        if "reference_tracker" in vars(factory):
            delattr(factory, "reference_tracker")
    assert tl.NpuOpsFactory.convert_and_create_const_ops({}) == []
    tl.OpsFactory.set_reference_tracker(tracker)
    with pytest.raises(AttributeError):  # the other factory's slot is its own
        tl.NpuOpsFactory.convert_and_create_const_ops({"w": {"value": [1.0], "shape": [1]}})
    second = ReferenceTracker()
    tl.NpuOpsFactory.set_reference_tracker(second)
    params = {"w": {"value": torch.ones(2, 2).numpy(), "shape": [2, 2]}, "b": {"value": torch.zeros(2).numpy(),
                                                                             "shape": [2]}}
    consts = tl.NpuOpsFactory.convert_and_create_const_ops(params)
    assert [c.name for c in consts] == ["w", "b"] and all(type(c) is tl.Const for c in consts)
    assert all(c._reference_tracker is second for c in consts) and tl.OpsFactory.reference_tracker is tracker
    assert consts[0].attrs["value"] is params["w"]["value"] and consts[0].attrs["op_torch_shape"] == [2, 2]
