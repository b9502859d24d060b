"""The fully connected, matrix-product and batch-norm nodes: their records against torch's
own operation on the same data, and the operators the converters build with what they
refuse."""
import numpy as np
import pytest
import torch

from tests.torch.conftest import infer, node_of, traced_graph

F = torch.nn.functional


def rand(shape, seed=0):
    return torch.randn(shape, generator=torch.Generator().manual_seed(seed))


def linear(weight, bias):
    return lambda x: F.linear(x, weight, bias)


def batch_norm(channels, training=False):
    """An eval-mode batch norm (training: one that updates its own statistics while traced)."""
    mean, var = rand([channels], 3), rand([channels], 4).abs() + 0.5
    weight, bias = rand([channels], 5), rand([channels], 6)
    return lambda x: F.batch_norm(x, mean, var, weight, bias, training, 0.0, 1e-3)  # momentum 0: kept


# (traced function, its inputs, the node kind)
RECORDED = [
    (linear(rand([3, 5]), rand([3])), [rand([2, 5])], "aten::linear"),
    (linear(rand([3, 5]), None), [rand([1, 7, 5])], "aten::linear"),
    (lambda a, b: a @ b, [rand([2, 3]), rand([3, 4])], "aten::matmul"),
    (lambda a, b: a @ b, [rand([5, 2, 3]), rand([3, 4])], "aten::matmul"),
    (lambda a, b: a @ b, [rand([3]), rand([3, 4])], "aten::matmul"),
    (lambda a, b: a @ b, [rand([3]), rand([3])], "aten::matmul"),
    (batch_norm(16), [rand([1, 16, 8, 8])], "aten::batch_norm"),
    (batch_norm(4), [rand([3, 4])], "aten::batch_norm"),
]


@pytest.mark.parametrize("fn, inputs, kind", RECORDED)
def test_records_are_torchs_operation_on_the_same_data(tl, fn, inputs, kind):
    graph = traced_graph(fn, *inputs)
    name = node_of(graph, kind).output().debugName()
    expected = fn(*inputs)
    known = infer(tl, graph, [(x, True) for x in inputs])[name]
    assert list(known) == ["value", "shape"] and known["shape"] == list(expected.shape)
    np.testing.assert_allclose(known["value"], expected.numpy(), rtol=1e-5, atol=1e-6)
    # a matmul's value needs both operands; the others need the data alone
    for unknown in range(len(inputs)):
        values = [(x, i != unknown) for i, x in enumerate(inputs)]
        assert infer(tl, graph, values)[name] == {"value": None, "shape": list(expected.shape)}


def test_worked_values(tl):
    x = torch.tensor([[1.0, 2.0]])
    graph = traced_graph(linear(torch.tensor([[1.0, 1.0], [0.0, 2.0]]), torch.tensor([0.5, -1.0])), x)
    record = infer(tl, graph, [(x, True)])[node_of(graph, "aten::linear").output().debugName()]
    assert record["value"].tolist() == [[3.5, 3.0]] and record["shape"] == [1, 2]
    a, b = torch.tensor([[1.0, 2.0]]), torch.tensor([[3.0], [4.0]])
    graph = traced_graph(lambda p, q: p @ q, a, b)
    record = infer(tl, graph, [(a, True), (b, True)])[node_of(graph, "aten::matmul").output().debugName()]
    assert record["value"].tolist() == [[11.0]] and record["shape"] == [1, 1]


def test_batch_norm_records_use_the_running_statistics_even_in_training_mode(tl):
    x = rand([2, 4, 3, 3])
    evaluated = []
    for training in (False, True):  # a trace in training mode updates its own copy of the statistics
        graph = traced_graph(batch_norm(4, training), x)
        name = node_of(graph, "aten::batch_norm").output().debugName()
        evaluated.append(infer(tl, graph, [(x, True)])[name]["value"])
    np.testing.assert_array_equal(evaluated[0], evaluated[1])
    np.testing.assert_allclose(evaluated[0], batch_norm(4)(x).numpy(), rtol=1e-5, atol=1e-6)


def convert(tl, fn, inputs, kind, tracker):
    graph = traced_graph(fn, *inputs)
    outputs = infer(tl, graph, [(x, False) for x in inputs])
    return tl.OpsFactory.convert_and_create_op(kind, node_of(graph, kind), outputs), graph, outputs


@pytest.mark.parametrize("bias", [True, False])
def test_linear_converter_names_data_weight_and_bias(tl, tracker, bias):
    tl.OpsFactory.set_reference_tracker(tracker)
    op, graph, outputs = convert(tl, linear(rand([3, 5]), rand([3]) if bias else None), [rand([2, 5])],
                                 "aten::linear", tracker)
    node = node_of(graph, "aten::linear")
    assert isinstance(op, tl.Linear) and op.has_biasadd is bias
    assert op.name == node.output().debugName()
    assert op.input_names == [v.debugName() for v in list(node.inputs())[:3 if bias else 2]]
    assert op.attrs == {"op_torch_shape": [2, 3]} and op.layout_type == "Forbidden"


@pytest.mark.parametrize("second", [[3, 4], [3], [1, 3, 4]])
def test_matmul_converter_accepts_one_weight_matrix(tl, tracker, second):
    tl.OpsFactory.set_reference_tracker(tracker)
    inputs = [rand([4, 2, 3]), rand(second)]
    op, graph, outputs = convert(tl, lambda a, b: a @ b, inputs, "aten::matmul", tracker)
    assert isinstance(op, tl.MatMul) and len(op.input_names) == 2
    assert op.attrs == {"op_torch_shape": list((inputs[0] @ inputs[1]).shape)}


def test_matmul_converter_refuses_a_batch_of_weight_matrices(tl, tracker):
    tl.OpsFactory.set_reference_tracker(tracker)
    graph = traced_graph(lambda a, b: a @ b, rand([4, 2, 3]), rand([4, 3, 5]))
    outputs = infer(tl, graph, [(rand([4, 2, 3]), False), (rand([4, 3, 5]), False)])
    node = node_of(graph, "aten::matmul")
    with pytest.raises(AssertionError) as e:
        tl.OpsFactory.convert_and_create_op("aten::matmul", node, outputs)
    assert str(e.value) == ("[ERROR] Multi Batch MatMul operator %s is not supported. The input1 of "
                            "MatMul operator must be 2-dimensional!" % node.output().debugName())


def test_batch_norm_converter(tl, tracker):
    tl.OpsFactory.set_reference_tracker(tracker)
    op, graph, outputs = convert(tl, batch_norm(4), [rand([1, 4, 3, 3])], "aten::batch_norm", tracker)
    node = node_of(graph, "aten::batch_norm")
    assert isinstance(op, tl.TempBatchNorm) and op.name == node.output().debugName()
    assert op.input_names == [v.debugName() for v in list(node.inputs())[:5]]
    assert op.attrs == {"eps": 1e-3, "op_torch_shape": [1, 4, 3, 3]}


STATS, AFFINE = (rand([4], 1), rand([4], 2).abs()), (rand([4], 3), rand([4], 4))


AFFINE_LESS = (r"^\[ERROR\] a batch norm without weight and bias \(affine=False\) is refused: give it weight 1 "
               r"and bias 0, ")


@pytest.mark.parametrize("fn, message", [
    (lambda x: F.batch_norm(x, *STATS, None, None, False), AFFINE_LESS),            # no affine weight and bias
    (lambda x: F.batch_norm(x, *STATS, AFFINE[0], None, False), AFFINE_LESS),       # a weight alone
    (lambda x: F.batch_norm(x, None, None, *AFFINE, True),
     r"^\[ERROR\] a batch norm without running statistics \(track_running_stats=False: its arguments running_mean "
     r"and running_var are None\) normalises by the batch's "
     r"own statistics, which the NPU does not compute, and is refused: a batch norm compiles with running "
     r"statistics"),
])
def test_batch_norm_without_its_parameters_is_refused(tl, tracker, fn, message):
    """The inference records the traced shape, for the walk to judge the nodes behind it; the
    converter refuses it, with one message."""
    tl.OpsFactory.set_reference_tracker(tracker)
    x = rand([1, 4, 3, 3])
    graph = traced_graph(fn, x)
    node = node_of(graph, "aten::batch_norm")
    recorded = infer(tl, graph, [(x, False)])[node.output().debugName()]
    assert recorded["shape"] == [1, 4, 3, 3] and recorded["value"] is None, recorded
    outputs = {v.debugName(): {"value": None, "shape": None} for v in node.inputs()}
    outputs[node.output().debugName()] = {"value": None, "shape": [1, 4, 3, 3]}
    with pytest.raises(ValueError, match=message):
        tl.OpsFactory.convert_and_create_op("aten::batch_norm", node, outputs)
