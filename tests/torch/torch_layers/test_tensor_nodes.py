"""The view and pad nodes (reshape/view, flatten, squeeze, unsqueeze, both pad kinds):
their records against torch's own results on the same data, their converters' operators,
and what the NPU's zero padding refuses."""
import numpy as np
import pytest
import torch

from tests.torch.conftest import check_records, converted, infer, node_of, traced_graph

F = torch.nn.functional

# (node kind, the traced function, input shape)
RECORDED = [
    ("aten::reshape", lambda x: x.reshape(-1, 6), [2, 3, 4]),
    ("aten::view", lambda x: x.view(4, 6), [2, 3, 4]),
    ("aten::view", lambda x: x.view(x.size(0), -1), [2, 3, 4]),  # the size list of a traced size
    ("aten::flatten", lambda x: torch.flatten(x, 1), [1, 3, 4, 5]),
    ("aten::flatten", lambda x: torch.flatten(x, 0, 1), [2, 3, 4]),
    ("aten::squeeze", lambda x: x.squeeze(), [1, 3, 1, 4]),
    ("aten::squeeze", lambda x: x.squeeze(0), [1, 3, 1, 4]),
    ("aten::squeeze", lambda x: x.squeeze(1), [1, 3, 1, 4]),  # not 1: the shape stays
    ("aten::squeeze", lambda x: x.squeeze(-2), [1, 3, 1, 4]),
    ("aten::unsqueeze", lambda x: x.unsqueeze(0), [3, 4]),
    ("aten::unsqueeze", lambda x: x.unsqueeze(-1), [3, 4]),
    ("aten::pad", lambda x: F.pad(x, [1, 1, 2, 2]), [1, 3, 8, 8]),
    ("aten::pad", lambda x: F.pad(x, [1, 2]), [2, 3, 4]),
    ("aten::pad", lambda x: torch.nn.ZeroPad2d((0, 1, 2, 0))(x), [1, 2, 3, 3]),
    ("aten::constant_pad_nd", lambda x: torch.constant_pad_nd(x, [1, 0, 0, 2]), [3, 4]),
]


@pytest.mark.parametrize("kind, fn, shape", RECORDED)
def test_records_are_torchs_result_on_the_same_data(tl, kind, fn, shape):
    check_records(tl, kind, fn, shape, np.testing.assert_array_equal)


def test_a_known_integer_value_keeps_its_element_type(tl):
    x = torch.arange(12).reshape(3, 4)
    graph = traced_graph(lambda t: F.pad(t.view(2, 6), [1, 1]), x)
    record = infer(tl, graph, [(x, True)])[node_of(graph, "aten::pad").output().debugName()]
    assert record["value"].dtype == np.int64
    np.testing.assert_array_equal(record["value"], F.pad(x.view(2, 6), [1, 1]).numpy())


def test_a_pad_in_another_mode_is_recorded_as_the_zero_padding_it_would_compile_to(tl):
    x = torch.arange(16.0).reshape(1, 1, 4, 4)
    graph = traced_graph(lambda t: F.pad(t, [1, 1, 1, 1], mode="reflect"), x)
    record = infer(tl, graph, [(x, True)])[node_of(graph, "aten::pad").output().debugName()]
    np.testing.assert_array_equal(record["value"], F.pad(x, [1, 1, 1, 1]).numpy())


# ---- converters ---------------------------------------------------------------------------

@pytest.mark.parametrize("kind, fn, shape, cls, attrs", [
    ("aten::reshape", lambda x: x.detach().reshape(-1, 6), [2, 3, 4], "Reshape", {"shape": [-1, 6]}),
    ("aten::view", lambda x: x.detach().view(-1, 6), [2, 3, 4], "Reshape", {"shape": [-1, 6]}),
    ("aten::flatten", lambda x: torch.flatten(x.detach(), 1, -1), [2, 3, 4], "Flatten", {"start_dim": 1, "end_dim": -1}),
    ("aten::squeeze", lambda x: x.detach().squeeze(), [1, 3, 1], "Squeeze", {"dim": None}),
    ("aten::squeeze", lambda x: x.detach().squeeze(-1), [1, 3, 1], "Squeeze", {"dim": -1}),
    ("aten::unsqueeze", lambda x: x.detach().unsqueeze(0), [3, 4], "UnSqueeze", {"dim": 0}),
    ("aten::pad", lambda x: F.pad(x.detach(), [1, 1, 2, 2]), [1, 3, 8, 8], "Pad", {"padding_size": [1, 1, 2, 2]}),
    ("aten::pad", lambda x: F.pad(x.detach(), [1, 1], value=0.0), [2, 3], "Pad", {"padding_size": [1, 1]}),
    ("aten::constant_pad_nd", lambda x: torch.constant_pad_nd(x.detach(), [1, 0]), [2, 3], "Pad",
     {"padding_size": [1, 0]}),
], ids=["reshape", "view", "flatten", "squeeze all", "squeeze one", "unsqueeze", "pad", "pad 0.0", "constant_pad_nd"])
def test_converters_copy_the_arguments_into_one_operator(tl, tracker, kind, fn, shape, cls, attrs):
    op, node, outputs, graph = converted(tl, tracker, fn, shape, kind)
    assert op.op_type == cls and op.name == node.output().debugName()
    assert op.input_names == [next(graph.inputs()).debugName()]  # the value behind the detach, one input only
    assert list(op.attrs) == list(attrs) + ["op_torch_shape"]
    assert op.attrs == dict(attrs, op_torch_shape=outputs[op.name]["shape"])
    assert op.layout_type == ("LayoutIndependent" if cls == "Pad" else "Forbidden")


@pytest.mark.parametrize("fn, message", [
    (lambda x: F.pad(x, [1, 1], value=1.5),
     r"^\[ERROR\] Pad operator {name} fills with 1\.5: its argument value is 1\.5, where the NPU fills with zeros alone$"),
    (lambda x: F.pad(x, [1, 1], value=-1), r"^\[ERROR\] Pad operator {name} fills with -1\.0: its argument value is "),
    (lambda x: torch.constant_pad_nd(x, [1, 1], 2), r"^\[ERROR\] Pad operator {name} fills with 2: its argument value "),
    (lambda x: F.pad(x, [1, 1, 1, 1], mode="reflect"),
     r"^\[ERROR\] Pad operator {name} pads in reflect mode, which the NPU does not compute: only a constant padding "
     r"with zeros compiles$"),
    (lambda x: F.pad(x, [1, 1, 1, 1], mode="replicate"), r"^\[ERROR\] Pad operator {name} pads in replicate mode"),
    (lambda x: F.pad(x, [1, -1]),
     r"^\[ERROR\] Pad operator {name} has the pad amounts \[1, -1\]: a negative amount crops the tensor, which the "
     r"NPU does not do; only paddings of 0 or more compile$"),
], ids=["fill 1.5", "fill -1", "constant_pad_nd fill", "reflect", "replicate", "crop"])
def test_a_pad_the_npu_would_compute_otherwise_is_refused_naming_the_node(tl, tracker, fn, message):
    x = torch.randn(1, 2, 4, 4)
    graph = traced_graph(fn, x)
    (node,) = [n for n in graph.nodes() if n.kind() in ("aten::pad", "aten::constant_pad_nd")]
    outputs = infer(tl, graph, [(x, False)])
    with pytest.raises(AssertionError, match=message.replace("{name}", node.output().debugName())):
        tl._pad(node, outputs, tracker)
