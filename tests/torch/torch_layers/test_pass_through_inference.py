"""The inference of the kinds that make no operator: dropout, to and Int, against torch."""
import numpy as np
import pytest
import torch

from tests.torch.conftest import traced_graph


def nodes_of(graph, kind):
    return [n for n in graph.nodes() if n.kind() == kind]


def records_of_constants(graph, outputs):
    for node in graph.nodes():
        if node.kind() == "prim::Constant":
            outputs[node.output().debugName()] = {"value": node.output().toIValue(), "shape": None}
    return outputs


class Dropout(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.drop = torch.nn.Dropout(0.25)

    def forward(self, x):
        return self.drop(x)


def dropout_node(train):
    module = Dropout().train(train)
    graph = traced_graph(module, torch.randn(1, 3, 8, 8))
    (node,) = nodes_of(graph, "aten::dropout")
    return graph, node


@pytest.mark.parametrize("known", [False, True])
def test_dropout_in_inference_mode_forwards(tl, known):
    graph, node = dropout_node(False)
    source = next(node.inputs()).debugName()
    value = np.array([[1.0, 2.0]], np.float32) if known else None
    outputs = records_of_constants(graph, {source: {"value": value, "shape": [1, 3, 8, 8]}})
    record = tl.OpsFactory.gen_op_info("aten::dropout", node, outputs)
    assert list(record) == ["value", "shape", "ref_op_name"] and record["ref_op_name"] == source
    if known:
        assert (record["value"] == value).all() and record["shape"] == [1, 2]
    else:
        assert record["value"] is None and record["shape"] == [1, 3, 8, 8]


@pytest.mark.parametrize("train", [True, None])
def test_dropout_in_training_mode_is_refused(tl, train):
    graph, node = dropout_node(False)
    outputs = records_of_constants(graph, {next(node.inputs()).debugName(): {"value": None, "shape": [1, 3, 8, 8]}})
    outputs[list(node.inputs())[2].debugName()]["value"] = train
    with pytest.raises(AssertionError, match=r"^\[ERROR\] The Dropout operator \S+ drops in training: its argument train is "
                                             r"(True|not known while compiling), where the NPU computes train False alone"):
        tl._dropout_info(node, outputs)


def test_to_records_the_known_value_unconverted(tl):
    graph = traced_graph(lambda x: x.to(torch.float32), torch.arange(4))
    (node,) = nodes_of(graph, "aten::to")
    source = next(node.inputs()).debugName()
    outputs = records_of_constants(graph, {source: {"value": np.arange(4), "shape": [4]}})
    record = tl._to_info(node, outputs)
    assert record["value"].dtype == np.arange(4).dtype and record["shape"] == [4] and record["ref_op_name"] == source
    outputs[source] = {"value": 5, "shape": None}
    record = tl._to_info(node, outputs)
    assert record["value"].shape == () and record["value"] == 5 and record["shape"] == []
    # a tensor known only at run time: the record forwards its shape (the traced .to(torch.float32)
    # of a model input)
    outputs[source] = {"value": None, "shape": [4]}
    assert tl._to_info(node, outputs) == {"value": None, "shape": [4], "ref_op_name": source}


@pytest.mark.parametrize("convert, refused", [
    (lambda x: x.to(torch.float16), None),
    (lambda x: x.to(torch.float64), None),
    (lambda x: x.to("cpu", torch.float32), None),
    (lambda x: x.to("cpu"), None),
    (lambda x: x.to(torch.int32), "int32"),
    (lambda x: x.to(torch.bool), "bool"),
    (lambda x: x.to("cpu", torch.uint8), "uint8"),
])
def test_to_a_floating_type_forwards_and_to_another_type_is_refused_by_node(tl, convert, refused):
    graph = traced_graph(convert, torch.randn(2, 3))
    nodes = nodes_of(graph, "aten::to")
    if not nodes:  # torch traced a move to the device it is on as nothing
        return
    (node,) = nodes
    source = next(node.inputs()).debugName()
    outputs = records_of_constants(graph, {source: {"value": None, "shape": [2, 3]}})
    if refused:
        with pytest.raises(AssertionError, match=r"^\[ERROR\] aten::to node %s converts to %s: only conversions to a "
                                                 r"floating type compile$" % (node.output().debugName(), refused)):
            tl._to_info(node, outputs)
    else:
        assert tl._to_info(node, outputs) == {"value": None, "shape": [2, 3], "ref_op_name": source}


def int_node():
    graph = torch._C.parse_ir("graph(%x : Tensor):\n  %y : int = aten::Int(%x)\n  return (%y)")
    (node,) = nodes_of(graph, "aten::Int")
    return node


@pytest.mark.parametrize("value,expected", [(np.array(3.7), 3), (np.array(-3.7), -3), (4, 4), (np.array([2.0]), 2)])
def test_int_truncates_toward_zero(tl, value, expected):
    node = int_node()
    record = tl._int_info(node, {next(node.inputs()).debugName(): {"value": value, "shape": []}})
    assert record == {"value": expected, "shape": None} and type(record["value"]) is int


@pytest.mark.parametrize("value", [None, np.array([1.0, 2.0])])
def test_int_needs_one_known_number(tl, value):
    node = int_node()
    with pytest.raises((TypeError, ValueError)):
        tl._int_info(node, {next(node.inputs()).debugName(): {"value": value, "shape": []}})
