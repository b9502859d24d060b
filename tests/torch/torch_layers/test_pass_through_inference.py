"""The inference of the kinds that make no operator: dropout, to and Int, against torch."""
import re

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


@pytest.mark.parametrize("dtype", [torch.int32, torch.int64, torch.uint8, torch.bool, torch.int16])
def test_to_another_type_of_a_value_known_while_compiling_is_converted_as_torch_converts_it(tl, dtype):
    graph = traced_graph(lambda x: x.to(dtype), torch.randn(4))
    (node,) = nodes_of(graph, "aten::to")
    source = next(node.inputs()).debugName()
    known = np.array([2.7, -1.5, 300.0, 0.0], np.float32)
    outputs = records_of_constants(graph, {source: {"value": known, "shape": [4]}})
    record = tl._to_info(node, outputs)
    want = torch.from_numpy(known).to(dtype)
    assert record["shape"] == [4] and "ref_op_name" not in record
    assert np.array_equal(record["value"], want.numpy()) and record["value"].dtype == want.numpy().dtype


# every element type torch defines (its own list), the floating ones the NPU computes as torch
# does forwarded, each other refused in torch's spelling (torch.bfloat16 rounds values more
# coarsely than the NPU's fp16 holds them: refused, not computed as fp16)
TORCH_DTYPES = sorted({getattr(torch, n) for n in dir(torch) if isinstance(getattr(torch, n), torch.dtype)}, key=str)
COMPUTED = {torch.float16, torch.float32, torch.float64}


def traced_conversion(convert):
    try:
        return traced_graph(convert, torch.randn(2, 3))
    except (RuntimeError, NotImplementedError, TypeError):
        return None  # a type torch itself converts no tensor to (bits8, int4, the quantized ones)


@pytest.mark.parametrize("dtype", TORCH_DTYPES, ids=str)
@pytest.mark.parametrize("on_device", [False, True])
def test_to_a_floating_type_forwards_and_to_another_type_is_refused_by_node(tl, dtype, on_device):
    graph = traced_conversion((lambda x: x.to("cpu", dtype)) if on_device else (lambda x: x.to(dtype)))
    if graph is None:
        pytest.skip("torch converts no tensor to %s" % dtype)
    (node,) = nodes_of(graph, "aten::to")
    source = next(node.inputs()).debugName()
    outputs = records_of_constants(graph, {source: {"value": None, "shape": [2, 3]}})
    if dtype not in COMPUTED:
        with pytest.raises(AssertionError, match=r"^\[ERROR\] aten::to node %s converts to %s: only conversions to "
                                                 r"torch\.float16, torch\.float32 or torch\.float64 compile$" % (
                                                     node.output().debugName(), re.escape(str(dtype)))):
            tl._to_info(node, outputs)
    else:
        assert tl._to_info(node, outputs) == {"value": None, "shape": [2, 3], "ref_op_name": source}


def test_a_move_to_the_device_alone_forwards(tl):
    graph = traced_graph(lambda x: x.to("cpu"), torch.randn(2, 3))
    for node in nodes_of(graph, "aten::to"):  # torch traces a move to the device it is on as nothing
        source = next(node.inputs()).debugName()
        outputs = records_of_constants(graph, {source: {"value": None, "shape": [2, 3]}})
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
