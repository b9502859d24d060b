"""The PyTorch fusion patterns: the protocol and lists, the batch-norm, slice-chain and
MatMul-plus-bias folds on hand-built operator lists (links, names, list order), constants
that other operators still read, and each fold keeping the graph's result against torch."""
import numpy as np
import pytest
import torch

F = torch.nn.functional


@pytest.fixture(scope="module")
def tl():
    import npu_compiler.v150.torch_layers as torch_layers
    return torch_layers


@pytest.fixture(scope="module")
def tf_():
    import npu_compiler.v150.torch_folds as torch_folds
    return torch_folds


@pytest.fixture
def graph(tl, tracker, config):
    """g.const / g.data / g.op build linked operators; g.ops is the operator list; g.outputs
    the value records by name."""
    config.FLOAT_SIZE = 2
    tl.NpuOpsFactory.set_reference_tracker(tracker)

    class Graph:
        def __init__(self):
            self.ops, self.outputs = [], {}

        def add(self, op, shape):
            self.ops.append(op)
            self.outputs[op.name] = {"value": None, "shape": list(shape)}
            return op

        def const(self, name, value):
            value = np.asarray(value, np.float32)
            op = tl.Const(name, [], {"value": value, "op_torch_shape": list(value.shape)}, tracker)
            self.outputs[name] = {"value": value, "shape": list(value.shape)}
            self.ops.append(op)
            return op

        def data(self, name, shape):
            return self.add(tl.Placeholder(name, [], {"transpose_dim": None}, tracker), shape)

        def op(self, cls, name, inputs, attrs, shape, **kwargs):
            names = [i.name for i in inputs]
            made = (tl.Add(name, names, attrs, "ElementWise", False, {"large_op_index": 0, "small_op_index": 1}, tracker)
                    if cls == "Add" else getattr(tl, cls)(name, names, attrs, tracker, **kwargs))
            made.input_ops = list(inputs)
            for i in inputs:
                i.output_ops = i.output_ops + [made]
            return self.add(made, shape)
    return Graph()


def test_protocol_and_lists(tf_):
    assert tf_.fused_class_list == [tf_.FoldMatMulBiasAdd, tf_.FoldFusedBatchNorm, tf_.FoldSlice]
    assert tf_.quant_fold_class_list == [tf_.FoldMatMulBiasAdd]
    assert tf_.FoldBase.pattern == ""
    with pytest.raises(NotImplementedError, match="^replace_func not implemented$"):
        tf_.FoldBase.replace_func(1, 2, 3, 4)
    assert tf_.FoldFusedBatchNorm.pattern == {"TempBatchNorm": ["*"] * 5}
    assert tf_.FoldSlice.pattern == {"TempSlice": ["*"]}
    assert tf_.FoldMatMulBiasAdd.pattern == {"Add": [{"MatMul": ["*", "*"]}, "*"]}
    assert tf_.FoldMatMulBiasAdd.__doc__ is None and "sqrt(running_var + eps)" in tf_.FoldFusedBatchNorm.__doc__
    for fold in tf_.fused_class_list:
        assert issubclass(fold, tf_.FoldBase)


def batch_norm_graph(g, params, eps=1.0, data=None):
    x = g.const("x", data) if data is not None else g.data("x", [1, 3])
    consts = [g.const(n, v) for n, v in zip("wbmv", params)]
    bn = g.op("TempBatchNorm", "bn", [x] + consts, {"eps": eps, "op_torch_shape": [1, 3]}, [1, 3])
    y = g.op("Relu", "y", [bn], {"op_torch_shape": [1, 3]}, [1, 3])
    return x, consts, bn, y


def test_batch_norm_fold_worked_numbers(tf_, graph):
    x, (w, b, m, v), bn, y = batch_norm_graph(graph, [[2.0], [1.0], [3.0], [3.0]])
    assert tf_.FoldFusedBatchNorm.replace_func(graph.ops, bn, graph.outputs, None) is None
    x_, w2, b2, bn2, y_ = graph.ops
    assert (x_, y_) == (x, y) and bn2.op_type == "FusedBatchNorm" and bn2.name == "bn"
    assert (w2.name, b2.name) == ("w", "b") and w2 is not w and b2 is not b
    assert w2.attrs["value"].tolist() == [1.0] and b2.attrs["value"].tolist() == [-2.0]
    assert w2.attrs["value"].dtype == np.float32
    assert bn2.input_ops == [x, w2, b2] and bn2.input_names == ["x", "w", "b"]
    assert bn2.attrs is bn.attrs and x.output_ops == [bn2] and y.input_ops == [bn2] and y.input_names == ["bn"]
    assert w2.output_ops == [bn2] and b2.output_ops == [bn2]


def test_batch_norm_fold_keeps_constants_other_operators_read(tf_, graph):
    params = [[1.0, 2.0, 3.0], [0.5, 0.0, -1.0], [0.1, 0.2, 0.3], [1.0, 2.0, 4.0]]
    x, (w, b, m, v), bn, y = batch_norm_graph(graph, params)
    other = graph.op("Add", "other", [x, v], {"op_torch_shape": [1, 3]}, [1, 3])
    also = graph.op("Add", "also", [x, w], {"op_torch_shape": [1, 3]}, [1, 3])
    tf_.FoldFusedBatchNorm.replace_func(graph.ops, bn, graph.outputs, None)
    names = [op.name for op in graph.ops]
    # w and v are still read: they stay, unchanged, and lose only the batch norm as reader;
    # the folded weight gets a name of its own, m (read by nothing now) goes
    assert "w" in names and "v" in names and "m" not in names and "bn_fused_weight" in names
    assert w.output_ops == [also] and v.output_ops == [other] and w.attrs["value"].tolist() == params[0]
    bn2 = graph.ops[names.index("bn")]
    assert [i.name for i in bn2.input_ops] == ["x", "bn_fused_weight", "b"]
    assert names.index("bn_fused_weight") < names.index("bn") and len(set(names)) == len(names)


def test_batch_norm_fold_keeps_the_result(tf_, graph, config):
    x_value = np.random.default_rng(0).standard_normal([2, 3]).astype(np.float32)
    params = [[1.5, -2.0, 0.5], [0.1, 0.2, -0.3], [0.3, -0.1, 0.2], [0.5, 1.0, 2.0]]
    x, _, bn, y = batch_norm_graph(graph, params, eps=1e-3, data=x_value)
    x.attrs["transpose_dim"] = [0, 1]
    tf_.FoldFusedBatchNorm.replace_func(graph.ops, bn, graph.outputs, None)
    for op in graph.ops[:4]:
        op.gen_shape()
        op.prepare_content()
    folded = graph.ops[3]
    expected = F.batch_norm(torch.tensor(x_value), *[torch.tensor(p) for p in params[2:]], torch.tensor(params[0]),
                            torch.tensor(params[1]), False, 0.1, 1e-3)
    np.testing.assert_allclose(np.asarray(folded.value), expected.numpy().ravel(), rtol=1e-5, atol=1e-6)


def slice_chain(g, shape, cuts, consumer=True):
    x = g.data("x", shape)
    prev, slices, now = x, [], list(shape)
    for i, (dim, start, end) in enumerate(cuts):
        now = list(now)
        now[dim] = len(range(now[dim])[start:end])
        prev = g.op("TempSlice", "s%d" % i, [prev], {"dim": dim, "start": start, "end": end, "op_torch_shape": now}, now)
        slices.append(prev)
    y = g.op("Relu", "y", [prev], {"op_torch_shape": now}, now) if consumer else None
    return x, slices, y


def test_slice_chain_folds_into_one_fused_slice(tf_, graph):
    x, (s0, s1, s2, s3), y = slice_chain(graph, [1, 3, 224, 224], [(0, 0, 1), (1, 0, 3), (2, 0, 112), (3, 112, 224)])
    tf_.FoldSlice.replace_func(graph.ops, s0, graph.outputs, None)
    x_, f, y_ = graph.ops
    assert f.op_type == "FusedSlice" and f.name == "s3"
    assert f.attrs == {"start": [0, 0, 0, 112], "end": [1, 3, 112, 224], "op_torch_shape": [1, 3, 112, 112]}
    assert f.input_ops == [x] and f.input_names == ["x"] and x.output_ops == [f]
    assert y.input_ops == [f] and y.input_names == ["s3"]
    tf_.FoldSlice.replace_func(graph.ops, s1, graph.outputs, None)  # folded already: nothing changes
    assert graph.ops == [x_, f, y_]


@pytest.mark.parametrize("cut, start, end", [((1, 2, 6), [0, 2, 0], [2, 6, 5]), ((-1, 1, 4), [0, 0, 1], [2, 8, 4])])
def test_single_slice(tf_, graph, cut, start, end):
    x, (s0,), y = slice_chain(graph, [2, 8, 5], [cut])
    tf_.FoldSlice.replace_func(graph.ops, s0, graph.outputs, None)
    assert graph.ops[1].attrs["start"] == start and graph.ops[1].attrs["end"] == end


def test_a_chain_longer_than_the_rank_folds_in_walks_of_the_rank(tf_, graph):
    x, (s0, s1, s2, s3), y = slice_chain(graph, [4, 10], [(0, 0, 4), (1, 2, 8), (0, 0, 4), (1, 1, 3)])
    tf_.FoldSlice.replace_func(graph.ops, s0, graph.outputs, None)
    f1 = graph.ops[1]
    assert (f1.name, f1.attrs["start"], f1.attrs["end"]) == ("s1", [0, 2], [4, 8])
    assert s2.input_ops == [f1] and s2.input_names == ["s1"]
    tf_.FoldSlice.replace_func(graph.ops, s2, graph.outputs, None)
    f2 = graph.ops[2]
    assert (f2.name, f2.attrs["start"], f2.attrs["end"], f2.input_ops) == ("s3", [0, 1], [4, 3], [f1])


def test_two_slices_of_one_dimension_compose(tf_, graph):
    x, (s0, s1), y = slice_chain(graph, [4, 10], [(1, 2, 10), (1, 1, 3)])
    tf_.FoldSlice.replace_func(graph.ops, s0, graph.outputs, None)
    f = graph.ops[1]
    assert f.attrs["start"] == [0, 3] and f.attrs["end"] == [4, 5]
    t = torch.arange(40.0).reshape(4, 10)
    assert torch.equal(t[:, 2:10][:, 1:3], t[:, f.attrs["start"][1]:f.attrs["end"][1]])


def test_a_slice_with_a_second_reader_ends_the_chain(tf_, graph):
    x, (s0, s1), y = slice_chain(graph, [4, 10], [(0, 1, 3), (1, 2, 5)])
    z = graph.op("Relu", "z", [s0], {"op_torch_shape": [2, 10]}, [2, 10])
    tf_.FoldSlice.replace_func(graph.ops, s0, graph.outputs, None)
    f = graph.ops[1]
    assert f.name == "s0" and f.output_ops == [s1, z] and s1.input_ops == [f] and z.input_ops == [f]
    assert s1.op_type == "TempSlice" and s1 in graph.ops


def matmul_graph(g, weight, bias, data=None, consumer=True):
    x = g.const("x", data) if data is not None else g.data("x", [4, weight[0]])
    w = g.const("w", np.random.default_rng(1).standard_normal(weight))
    b = g.const("b", np.random.default_rng(2).standard_normal(bias))
    mm = g.op("MatMul", "mm", [x, w], {"op_torch_shape": [4, weight[-1]]}, [4, weight[-1]])
    add = g.op("Add", "add", [mm, b], {"op_torch_shape": [4, weight[-1]]}, [4, weight[-1]])
    y = g.op("Relu", "y", [add], {"op_torch_shape": [4, weight[-1]]}, [4, weight[-1]]) if consumer else None
    return x, w, b, mm, add, y


@pytest.mark.parametrize("bias", [[5], [1, 5], [1, 1, 5]])
def test_matmul_and_bias_fold(tf_, graph, bias):
    x, w, b, mm, add, y = matmul_graph(graph, [3, 5], bias)
    tf_.FoldMatMulBiasAdd.replace_func(graph.ops, add, graph.outputs, None)
    fused = graph.ops[-2]
    assert [op.name for op in graph.ops] == ["x", "w", "b", "add", "y"]
    assert fused.op_type == "MatMulBiasAdd" and fused.attrs is mm.attrs
    assert fused.input_ops == [x, w, b] and fused.input_names == ["x", "w", "b"]
    assert x.output_ops == [fused] and w.output_ops == [fused] and b.output_ops == [fused]
    assert y.input_ops == [fused] and y.input_names == ["add"] and fused.output_ops == [y]


def test_matmul_and_bias_fold_refusals(tf_, graph, tl, tracker):
    x, w, b, mm, add, y = matmul_graph(graph, [3, 5], [3])  # K elements, K != N
    before = list(graph.ops)
    tf_.FoldMatMulBiasAdd.replace_func(graph.ops, add, graph.outputs, None)
    assert graph.ops == before
    # the product read twice
    graph.ops.clear()
    x, w, b, mm, add, y = matmul_graph(graph, [3, 5], [5])
    graph.op("Relu", "z", [mm], {"op_torch_shape": [4, 5]}, [4, 5])
    before = list(graph.ops)
    tf_.FoldMatMulBiasAdd.replace_func(graph.ops, add, graph.outputs, None)
    assert graph.ops == before and add.op_type == "Add"


def test_matmul_and_bias_fold_keeps_the_result(tf_, graph):
    data = np.random.default_rng(3).standard_normal([4, 3]).astype(np.float32)
    x, w, b, mm, add, _ = matmul_graph(graph, [3, 5], [5], data=data, consumer=False)
    expected = torch.tensor(data) @ torch.tensor(w.attrs["value"]) + torch.tensor(b.attrs["value"])
    tf_.FoldMatMulBiasAdd.replace_func(graph.ops, add, graph.outputs, None)
    for op in graph.ops:
        op.gen_shape()
        op.prepare_content()
    np.testing.assert_allclose(np.asarray(graph.ops[-1].value), expected.numpy().ravel(), rtol=1e-5, atol=1e-6)
