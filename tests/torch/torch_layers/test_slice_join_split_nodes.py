"""The slice, select, cat and split nodes: their records against torch's results on the same
data, their converters' operators and what they refuse; and the compile-time values of the
operators they become, against torch on the same constants."""
import numpy as np
import pytest
import torch

from tests.torch.conftest import Node, infer, node_of, traced_graph

RECORDED = [  # node kind, the traced function, input shape
    ("aten::slice", lambda x: x[:, 2:], [1, 8, 4]),
    ("aten::slice", lambda x: x[:, -2:], [1, 8, 4]),
    ("aten::slice", lambda x: x[:, -3:-1], [1, 8, 4]),
    ("aten::slice", lambda x: x[:, :, 1:3], [2, 3, 4]),
    ("aten::select", lambda x: x.select(1, 2), [2, 3, 4]),
    ("aten::select", lambda x: x[:, :, -1], [2, 3, 4]),
]


@pytest.mark.parametrize("kind, fn, shape", RECORDED)
def test_records_are_torchs_result_on_the_same_data(tl, kind, fn, shape):
    x = torch.arange(float(np.prod(shape))).reshape(shape)
    graph = traced_graph(fn, x)
    name = [n for n in graph.nodes() if n.kind() == kind][-1].output().debugName()  # the last of a chain
    expected = fn(x)
    known = infer(tl, graph, [(x, True)])[name]
    assert known["shape"] == list(expected.shape)
    np.testing.assert_array_equal(known["value"], expected.numpy())
    assert infer(tl, graph, [(x, False)])[name] == {"value": None, "shape": list(expected.shape)}


def records(**named):
    return {k: {"value": v, "shape": None} if not isinstance(v, tuple) else {"value": None, "shape": list(v)}
            for k, v in named.items()}


@pytest.mark.parametrize("start, end, kept", [(2, 2**63 - 1, (2, 10)), (-3, 2**63 - 1, (7, 10)), (None, 4, (0, 4)), (1, None, (1, 10))])
def test_slice_bounds_are_brought_into_the_dimension(tl, tracker, start, end, kept):
    outputs = records(x=(3, 10), dim=1, start=start, end=end, step=1)
    node = Node(["x", "dim", "start", "end", "step"], output="y")
    outputs["y"] = tl._slice_info(node, outputs)
    assert outputs["y"]["shape"] == [3, kept[1] - kept[0]]
    op = tl._slice(node, outputs, tracker)
    assert type(op).__name__ == "TempSlice" and op.input_names == ["x"]
    assert dict(op.attrs) == {"dim": 1, "start": kept[0], "end": kept[1], "op_torch_shape": [3, kept[1] - kept[0]]}
    assert list(op.attrs) == ["dim", "start", "end", "op_torch_shape"]


@pytest.mark.parametrize("start, end, message", [
    (10, 12, "The value of 'start' attribute must less than the size of the corresponding dimension!"),
    (0, -1, None), (4, 4, "The value of 'start' attribute must less than the value of 'end' attributes!")])
def test_slice_bounds_refused(tl, start, end, message):
    outputs = records(x=(3, 10), dim=1, start=start, end=end, step=1)
    node = Node(["x", "dim", "start", "end", "step"], output="y")
    if message is None:  # compared before the end is counted from the end
        message = "The value of 'start' attribute must less than the value of 'end' attributes!"
    with pytest.raises(AssertionError, match=r"^\[ERROR\] Slice operator: " + message.replace("(", r"\(")):
        tl._slice_info(node, outputs)


def test_a_slice_step_other_than_1_is_refused_naming_the_node(tl):
    x = torch.randn(1, 8, 4)
    graph = traced_graph(lambda t: t[:, ::2], x)
    name = [n for n in graph.nodes() if n.kind() == "aten::slice"][-1].output().debugName()
    with pytest.raises(AssertionError, match=r"^\[ERROR\] The aten::slice node %s steps by 2: " % name):
        infer(tl, graph, [(x, False)])


def test_a_stepped_slice_of_values_known_while_compiling_holds_torchs_values(tl):
    x = torch.randn(1, 8, 4)
    graph = traced_graph(lambda t: t[:, 1::3], x)
    name = [n for n in graph.nodes() if n.kind() == "aten::slice"][-1].output().debugName()
    recorded = infer(tl, graph, [(x, True)])
    assert recorded[name]["shape"] == [1, 3, 4]
    np.testing.assert_array_equal(recorded[name]["value"], x[:, 1::3].numpy())


def test_select_and_cat_converters(tl, tracker):
    outputs = records(x=(2, 3, 4), dim=1, index=-1)
    node = Node(["x", "dim", "index"], output="y")
    outputs["y"] = tl._select_info(node, outputs)
    op = tl._select(node, outputs, tracker)
    assert type(op).__name__ == "Select" and list(op.attrs.items()) == [("dim", 1), ("index", -1), ("op_torch_shape", [2, 4])]
    a, b = torch.randn(1, 2), torch.randn(1, 3)
    graph = traced_graph(lambda s, t: torch.cat([s, t, s], 1), a, b)
    cat = node_of(graph, "aten::cat")
    for known, value in ((True, torch.cat([a, b, a], 1).numpy()), (False, None)):
        recorded = infer(tl, graph, [(a, True), (b, known)])
        np.testing.assert_array_equal(recorded[cat.output().debugName()]["value"], value)
        assert recorded[cat.output().debugName()]["shape"] == [1, 7]
    op = tl._cat(cat, recorded, tracker)
    names = [v.debugName() for v in graph.inputs()]
    assert type(op).__name__ == "Concat" and op.input_names == [names[0], names[1], names[0]]
    assert dict(op.attrs) == {"dim": 1, "op_torch_shape": [1, 7]}


@pytest.mark.parametrize("kind, sizes_input, pieces", [("aten::split", 2, [2, 2, 1]), ("aten::split", 8, [5]),
                                                        ("aten::split_with_sizes", [3, 1, 1], [3, 1, 1])])
def test_split_records_every_piece_under_its_name(tl, tracker, kind, sizes_input, pieces):
    x = np.arange(15.0, dtype=np.float32).reshape(3, 5)
    outputs = {"x": {"value": x, "shape": [3, 5]}, "s": {"value": sizes_input, "shape": None},
               "d": {"value": -1, "shape": None}}
    node = Node(["x", "s", "d"], output="y")
    info = tl._split_info if kind == "aten::split" else tl._split_with_sizes_info
    record = info(node, outputs)
    outputs["y"] = record
    names = ["y_output_%d_split" % k for k in range(len(pieces))]
    expected = torch.split(torch.tensor(x), pieces, -1)
    assert list(record) == ["value", "shape", "names"] and record["names"] == names
    assert record["shape"] == [[3, p] for p in pieces]
    for name, value, piece in zip(names, record["value"], expected):
        np.testing.assert_array_equal(value, piece.numpy())
        assert outputs[name]["shape"] == list(piece.shape) and outputs[name]["value"] is value
    convert = tl._split if kind == "aten::split" else tl._split_with_sizes
    op = convert(node, outputs, tracker)
    assert type(op).__name__ == "Split" and op.input_names == ["x"]
    assert list(op.attrs) == ["split_sizes", "dim", "op_torch_shape", "output_tensor_names"]
    assert op.attrs["split_sizes"] == pieces and op.attrs["dim"] == -1 and op.attrs["output_tensor_names"] == names


# ---- compile-time values -------------------------------------------------------------------

def const(make, name, value):
    c = make("Const", name, attrs={"value": value})
    c.gen_shape()
    c.prepare_content()
    return c


VALUES = [  # the operator, its attributes, the constant inputs, torch's result (each piece for a split)
    ("Select", {"dim": 1, "index": 2}, [np.arange(24.0, dtype=np.float32).reshape(2, 3, 4)],
     lambda x: [x.select(1, 2)]),
    ("Select", {"dim": -1, "index": -1}, [np.arange(24, dtype=np.int64).reshape(2, 3, 4)],
     lambda x: [x.select(-1, -1)]),
    ("Concat", {"dim": 1}, [np.arange(4.0, dtype=np.float32).reshape(2, 2), np.array([[5.0], [6.0]], np.float32)],
     lambda a, b: [torch.cat([a, b], 1)]),
    ("Concat", {"dim": 0}, [np.array([[0.1, 0.2]], np.float32), np.arange(4.0, dtype=np.float32).reshape(2, 2)],
     lambda a, b: [torch.cat([a, b], 0)]),
    ("Split", {"dim": 1, "split_sizes": [1, 2]}, [np.arange(1.0, 7.0, dtype=np.float32).reshape(2, 3)],
     lambda x: list(torch.split(x, [1, 2], 1))),
    ("Split", {"dim": 0, "split_sizes": [2, 2, 1]}, [np.arange(5, dtype=np.int64)],
     lambda x: list(torch.split(x, [2, 2, 1], 0))),
]


@pytest.mark.parametrize("cls, attrs, values, fn", VALUES)
def test_compile_time_values_are_torchs(tl, make, cls, attrs, values, fn):
    inputs = [const(make, "c%d" % k, v) for k, v in enumerate(values)]
    op = make(cls, "op", inputs, attrs=dict(attrs))
    op.gen_shape()
    op.prepare_content()
    expected = fn(*[torch.tensor(v) for v in values])
    if cls != "Split":
        (want,) = expected
        assert op.shape == list(want.shape) and op.is_content_prepared
        assert np.asarray(op.value).dtype == want.numpy().dtype
        np.testing.assert_array_equal(np.asarray(op.value), want.numpy().ravel())
        op.set_ref_info()
        op.write_op_cmd()
        assert list(op.cmd) == []
        return
    assert op.shape == [list(p.shape) for p in expected]
    for k, want in enumerate(expected):
        sub = make("SubSplit", "op_output_%d_split" % k, [op], attrs={"sub_index": k})
        sub.gen_shape()
        sub.prepare_content()
        sub.set_ref_info()  # a piece known at compile time keeps serving its own value
        assert sub.shape == list(want.shape) and sub.ref_mode.name == "NoRef"
        assert np.asarray(sub.value).dtype == want.numpy().dtype
        np.testing.assert_array_equal(np.asarray(sub.value), want.numpy().ravel())
    op.write_op_cmd()
    assert list(op.cmd) == []
