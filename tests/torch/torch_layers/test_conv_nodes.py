"""The convolution nodes: their records against torch's own convolution on the same data,
the rank checks, and the converter's operator for each form with what it refuses."""
import numpy as np
import pytest
import torch

from tests.torch.conftest import infer, node_of, traced_graph

F = torch.nn.functional


def bind(function, *args, **kwargs):
    """x -> function(x, *args, **kwargs), the weights made now (constants of the trace)."""
    return lambda x: function(x, *args, **kwargs)


def weights(shape, seed=0):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(shape, generator=g)


# (the traced function of x, the input shape)
RECORDED = [
    (bind(F.conv2d, weights([16, 3, 3, 3]), weights([16]), 1, 1), [1, 3, 12, 12]),
    (bind(F.conv2d, weights([16, 3, 3, 3]), None, 2, 0), [1, 3, 32, 32]),
    (bind(F.conv2d, weights([16, 3, 3, 3]), None, 1, 0, 2), [1, 3, 32, 32]),
    (bind(F.conv2d, weights([6, 1, 3, 3]), weights([6]), 1, 0, 1, 3), [1, 3, 10, 10]),
    (bind(F.conv1d, weights([8, 4, 5]), weights([8]), 1, 2), [1, 4, 100]),
    (bind(F.conv_transpose2d, weights([16, 8, 4, 4]), weights([8]), 2, 1), [1, 16, 8, 8]),
    (bind(F.conv_transpose1d, weights([4, 2, 3]), None, 2, 0, 1), [1, 4, 10]),
]


@pytest.mark.parametrize("fn, shape", RECORDED)
def test_records_are_torchs_convolution_on_the_same_data(tl, fn, shape):
    x = torch.arange(float(np.prod(shape))).reshape(shape) / 50 - 1
    graph = traced_graph(fn, x)
    name = node_of(graph, "aten::_convolution").output().debugName()
    expected = fn(x)
    known = infer(tl, graph, [(x, True)])[name]
    assert list(known) == ["value", "shape"] and known["shape"] == list(expected.shape)
    np.testing.assert_allclose(known["value"], expected.numpy(), rtol=1e-5, atol=1e-6)
    assert infer(tl, graph, [(x, False)])[name] == {"value": None, "shape": list(expected.shape)}


def test_ones_give_fours(tl):
    x = torch.ones(1, 1, 3, 3)
    graph = traced_graph(bind(F.conv2d, torch.ones(1, 1, 2, 2)), x)
    record = infer(tl, graph, [(x, True)])[node_of(graph, "aten::_convolution").output().debugName()]
    assert record["shape"] == [1, 1, 2, 2] and (record["value"] == 4.0).all()


def records_up_to(tl, graph, node, shape, conv_record):
    """The value records as the driver files them, the convolution's own given."""
    outputs = {}
    (value,) = graph.inputs()
    outputs[value.debugName()] = {"value": None, "shape": list(shape)}
    for n in graph.nodes():
        if n.kind() == "aten::_convolution":
            outputs[n.output().debugName()] = conv_record
            continue
        out = n.output()
        if n.kind() == "prim::Constant":
            v = out.toIValue()
            outputs[out.debugName()] = ({"value": v.numpy(), "shape": list(v.shape)} if isinstance(v, torch.Tensor)
                                        else {"value": v, "shape": None})
        elif n.kind() == "prim::ListConstruct":
            outputs[out.debugName()] = {"value": [outputs[i.debugName()]["value"] for i in n.inputs()], "shape": None}
    return outputs


@pytest.mark.parametrize("weight, data, error, message", [
    ([16, 3, 3, 3], [3, 32, 32], AssertionError, "[ERROR] The input data for NPU Conv2d operator must be 4-dimensional!"),
    ([8, 4, 5], [1, 4, 10, 10], AssertionError, "[ERROR] The input data for NPU Conv1d operator must be 3-dimensional!"),
    ([8, 4, 3, 3, 3], [1, 4, 5, 5, 5], ValueError,
     "[ERROR] The input tensor for convolution operator must be 3-dimensional or 4-dimensional!"),
])
def test_rank_checks_follow_the_weight(tl, weight, data, error, message):
    """The records of a 3-D convolution node, the input's recorded rank changed for the first two."""
    ranks = {4: F.conv2d, 3: F.conv1d, 5: F.conv3d}
    real = [1] + weight[1:2] + [8] * (len(weight) - 2)
    x = torch.randn(real)
    graph = traced_graph(bind(ranks[len(weight)], torch.ones(weight)), x)
    node = node_of(graph, "aten::_convolution")
    outputs = records_up_to(tl, graph, node, data, None)
    del outputs[node.output().debugName()]
    with pytest.raises(error) as refused:
        tl.OpsFactory.gen_op_info("aten::_convolution", node, outputs)
    assert str(refused.value) == message


def convert(tl, tracker, fn, shape):
    """The converter's operator for the convolution of `fn` on a run-time input of `shape`."""
    x = torch.randn(shape)
    graph = traced_graph(fn, x)
    node = node_of(graph, "aten::_convolution")
    outputs = infer(tl, graph, [(x, False)])
    return tl._convolution(node, outputs, tracker), node


FORMS = [
    ("one channel, padding 0", bind(F.conv2d, torch.ones(4, 1, 3, 3)), [1, 1, 8, 8], "DepthwiseConv2d"),
    ("one channel, padding 1", bind(F.conv2d, torch.ones(4, 1, 3, 3), padding=1), [1, 1, 8, 8], "Conv2d"),
    ("depthwise 7 x 7", bind(F.conv2d, torch.ones(8, 1, 7, 7), groups=8), [1, 8, 16, 16], "DepthwiseConv2d"),
    ("depthwise 11 x 4, stride 4", bind(F.conv2d, torch.ones(8, 1, 11, 4), stride=4, groups=8), [1, 8, 16, 16],
     "DepthwiseConv2d"),
    ("plain 15", bind(F.conv2d, torch.ones(4, 3, 15, 15), stride=15, dilation=1), [1, 3, 30, 30], "Conv2d"),
    ("conv1d", bind(F.conv1d, torch.ones(8, 4, 5), torch.ones(8), padding=2), [1, 4, 20], "Conv1d"),
    ("depthwise conv1d", bind(F.conv1d, torch.ones(8, 1, 5), groups=4), [1, 4, 20], "DepthwiseConv1d"),
    ("transposed", bind(F.conv_transpose2d, torch.ones(8, 16, 3, 3), torch.ones(16), 2, 1, 1), [1, 8, 4, 4],
     "TransposedConv2d"),
]


@pytest.mark.parametrize("what, fn, shape, cls", FORMS, ids=[f[0] for f in FORMS])
def test_each_form_becomes_its_class_with_the_nodes_parameters(tl, tracker, what, fn, shape, cls):
    op, node = convert(tl, tracker, fn, shape)
    assert type(op).__name__ == cls and op.op_type == cls
    inputs = list(node.inputs())
    bias = not isinstance(inputs[2].type(), torch._C.NoneType)
    assert op.has_biasadd == bias and len(op.input_names) == (3 if bias else 2)
    assert list(op.attrs) == ["stride", "padding", "dilation", "transposed", "output_padding", "groups", "op_torch_shape"]
    assert op.attrs["op_torch_shape"] == list(fn(torch.randn(shape)).shape)
    assert "transpose_dim" not in op.attrs


def test_a_bias_of_none_gives_two_names(tl, tracker):
    op, _ = convert(tl, tracker, bind(F.conv2d, torch.ones(4, 3, 3, 3)), [1, 3, 8, 8])
    assert not op.has_biasadd and len(op.input_names) == 2


DW = "[ERROR] Depthwise Conv2d operator %s is not supported!\n NPU Depthwise Conv2d restriction infomations:"
REFUSED = [
    ("depthwise padded", bind(F.conv2d, torch.ones(8, 1, 3, 3), padding=1, groups=8), [1, 8, 8, 8], ValueError, DW),
    ("depthwise 7 x 8", bind(F.conv2d, torch.ones(8, 1, 7, 8), groups=8), [1, 8, 16, 16], ValueError, DW),
    ("depthwise stride 5", bind(F.conv2d, torch.ones(8, 1, 3, 3), stride=5, groups=8), [1, 8, 16, 16],
     ValueError, DW),
    ("plain kernel 16", bind(F.conv2d, torch.ones(4, 3, 16, 3)), [1, 3, 20, 20], ValueError,
     "[ERROR] Conv2d operator %s is not supported!\n NPU Conv2d restriction infomations:"),
    ("grouped", bind(F.conv2d, torch.ones(8, 2, 3, 3), groups=4), [1, 8, 8, 8], ValueError,
     "[ERROR] Groups Conv2d %s is not supported!"),
    ("grouped 1-D", bind(F.conv1d, torch.ones(8, 2, 3), groups=4), [1, 8, 8], ValueError,
     "[ERROR] Groups Conv1d operator %s is not supported!"),
    ("transposed groups", bind(F.conv_transpose2d, torch.ones(16, 4, 3, 3), None, 1, 0, 0, 2), [1, 16, 4, 4],
     AssertionError, "[ERROR] TransposedConv2d operator %s is not supported! groups parameter must be 1."),
    ("transposed stride 1", bind(F.conv_transpose2d, torch.ones(8, 16, 3, 3), None, 1, 1), [1, 8, 4, 4],
     AssertionError, "[ERROR] TransposedConv2d operator %s is not supported! " +
     "padding parameter must be equal to ((weight - 1) / 2).: its argument padding is [1, 1] and stride [1, 1], "
     "where the NPU computes padding [1, 1] with a stride above 1, in one dimension at least"),
    ("transposed output padding 0", bind(F.conv_transpose2d, torch.ones(8, 16, 3, 3), None, 2, 1, 0),
     [1, 8, 4, 4], AssertionError, "[ERROR] TransposedConv2d operator %s is not supported! " +
     "output_padding parameter must be equal to (stride - 1).: its argument output_padding is [0, 0], where the NPU "
     "computes output_padding [1, 1] alone"),
    # Faults the transposed form would carry: a negative padding, a dilated flipped kernel, no 1-D form.
    ("transposed padding above kernel - 1", bind(F.conv_transpose2d, torch.ones(8, 16, 3, 1), None, (2, 1), (1, 1),
                                                                          (1, 0)), [1, 8, 4, 4], AssertionError,
     "[ERROR] TransposedConv2d operator %s is not supported! " +
     "padding parameter must be within [0, weight - 1] in both dimensions."),
    ("transposed dilation", bind(F.conv_transpose2d, torch.ones(8, 16, 3, 3), None, 2, 1, 1, 1, 2), [1, 8, 4, 4],
     AssertionError, "[ERROR] TransposedConv2d operator %s is not supported! dilation parameter must be 1."),
    ("transposed 1-D", bind(F.conv_transpose1d, torch.ones(4, 2, 3), None, 2, 1, 1), [1, 4, 10], AssertionError,
     "[ERROR] TransposedConv1d operator %s is not supported! The NPU has no transposed 1-D convolution."),
]


@pytest.mark.parametrize("what, fn, shape, error, message", REFUSED, ids=[r[0] for r in REFUSED])
def test_refusals_name_the_node(tl, tracker, what, fn, shape, error, message):
    x = torch.randn(shape)
    graph = traced_graph(fn, x)
    node = node_of(graph, "aten::_convolution")
    outputs = infer(tl, graph, [(x, False)])
    with pytest.raises(error) as refused:
        tl._convolution(node, outputs, tracker)
    assert str(refused.value).startswith(message % node.output().debugName())


def test_a_3d_convolution_gives_no_operator(tl, tracker):
    x = torch.randn(1, 2, 6, 6, 6)
    graph = traced_graph(bind(F.conv3d, torch.ones(4, 2, 3, 3, 3)), x)
    node = node_of(graph, "aten::_convolution")
    outputs = records_up_to(tl, graph, node, [1, 2, 6, 6, 6], {"value": None, "shape": [1, 4, 4, 4, 4]})
    assert tl._convolution(node, outputs, tracker) is None
