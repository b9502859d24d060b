"""The matrix-multiply, fully connected and batch-norm operators: shapes, the messages of
what they refuse, compile-time values against torch's on the same data, and the
batch norm's reverse permutation."""
import numpy as np
import pytest
import torch

F = torch.nn.functional
NHWC = [0, 3, 1, 2]


def rand(shape, seed=0):
    return torch.randn(shape, generator=torch.Generator().manual_seed(seed))


@pytest.fixture
def ops(tl, tracker, config):
    """const(name, tensor), data(name, shape) and op(cls, inputs, **kwargs), linked, shaped."""
    config.FLOAT_SIZE = 2

    class Ops:
        @staticmethod
        def const(name, value, transpose_dim=None):
            op = tl.Const(name, [], {"value": np.asarray(value, np.float32)}, tracker)
            op.gen_shape()
            op.prepare_content()
            if transpose_dim is not None:
                op.attrs["transpose_dim"] = transpose_dim
            return op

        @staticmethod
        def data(name, shape, transpose_dim=None):
            op = tl.Placeholder(name, [], {"transpose_dim": transpose_dim}, tracker)
            op.gen_shape(list(shape))
            return op

        @staticmethod
        def op(cls, inputs, attrs=None, shape=True, **kwargs):
            made = getattr(tl, cls)(cls.lower(), [i.name for i in inputs], dict(attrs or {"op_torch_shape": []}),
                                    tracker, **kwargs)
            made.input_ops = inputs
            for i in inputs:
                i.output_ops = i.output_ops + [made]
            if shape:
                made.gen_shape()
            return made
    return Ops


@pytest.mark.parametrize("data, weight, bias, out", [
    ([4, 8], [8, 16], None, [4, 16]),
    ([2, 4, 8], [8, 16], None, [2, 4, 16]),
    ([4, 8], [1, 8, 16], None, [1, 4, 16]),
    ([4, 8], [8, 16], [16], [4, 16]),
    ([4, 8], [8, 16], [1, 16], [4, 16]),
])
def test_matmul_shapes(ops, data, weight, bias, out):
    inputs = [ops.data("x", data), ops.const("w", rand(weight))]
    if bias:
        inputs.append(ops.const("b", rand(bias)))
    op = ops.op("MatMulBiasAdd" if bias else "MatMul", inputs)
    assert op.shape == out and op.size == int(np.prod(out)) * 2
    assert op.attrs["transpose_dim"] is None and op._frozen_weight is True and op.layout_type == "Forbidden"
    assert op.value is None  # a run-time operand: nothing known


@pytest.mark.parametrize("cls", ["MatMul", "MatMulBiasAdd"])
def test_matmul_inner_dimension_check(ops, cls):
    inputs = [ops.data("x", [4, 8]), ops.const("w", rand([6, 16]))] + ([ops.const("b", rand([16]))] if cls != "MatMul" else [])
    with pytest.raises(AssertionError) as e:
        ops.op(cls, inputs)
    assert str(e.value) == ("[ERROR] MatMul operator %s: in_channel error, input data in_channel:8, "
                            "weight in_channel:6." % cls.lower())


@pytest.mark.parametrize("bias", [None, [2], [1, 2]])
def test_matmul_of_constants_is_torchs_product(ops, bias):
    a, w = rand([3, 4], 1), rand([4, 2], 2)
    inputs = [ops.const("a", a), ops.const("w", w)]
    expected = a @ w
    if bias:
        b = rand(bias, 3)
        inputs.append(ops.const("b", b))
        expected = expected + b
    op = ops.op("MatMulBiasAdd" if bias else "MatMul", inputs)
    op.prepare_content()
    assert op.is_content_prepared
    np.testing.assert_allclose(np.asarray(op.value), expected.numpy().ravel(), rtol=1e-6)
    assert op.size == expected.numel() * 2


def test_matmul_worked_values(ops):
    op = ops.op("MatMulBiasAdd", [ops.const("a", [[1.0, 2.0], [3.0, 4.0]]), ops.const("w", np.eye(2)),
                                  ops.const("b", [10.0, 20.0])])
    op.prepare_content()
    assert list(op.value) == [11.0, 22.0, 13.0, 24.0]


@pytest.mark.parametrize("data, out", [([4, 256], [4, 10]), ([2, 7, 256], [2, 7, 10]), ([256], [10])])
@pytest.mark.parametrize("bias", [False, True])
def test_linear_shapes(ops, data, out, bias):
    inputs = [ops.data("x", data, transpose_dim=None), ops.const("w", rand([10, 256]))]
    if bias:
        inputs.append(ops.const("b", rand([10])))
    op = ops.op("Linear", inputs, has_biasadd=bias)
    assert op.shape == out and op.size == int(np.prod(out)) * 2 and op.attrs["transpose_dim"] is None
    assert op._weights_compress_info is None


def test_linear_inner_dimension_check(ops):
    with pytest.raises(AssertionError) as e:
        ops.op("Linear", [ops.data("x", [4, 128]), ops.const("w", rand([10, 256]))], has_biasadd=False)
    assert str(e.value) == ("[ERROR] Linear operator linear: in_channel error, input data in_channel:128, "
                            "weight in_channel:256.")


@pytest.mark.parametrize("bias", [False, True])
def test_linear_of_constants_is_torchs_linear(ops, bias):
    x, w, b = rand([2, 3, 5], 1), rand([4, 5], 2), rand([4], 3)
    inputs = [ops.const("x", x), ops.const("w", w)] + ([ops.const("b", b)] if bias else [])
    op = ops.op("Linear", inputs, has_biasadd=bias)
    op.prepare_content()
    np.testing.assert_allclose(np.asarray(op.value), F.linear(x, w, b if bias else None).numpy().ravel(), rtol=1e-5,
                               atol=1e-6)


def test_linear_with_a_bias_not_yet_known_computes_nothing(ops):
    b = ops.data("b", [4])
    op = ops.op("Linear", [ops.const("x", rand([2, 5])), ops.const("w", rand([4, 5])), b], has_biasadd=True)
    op.prepare_content()
    assert op.value is None and not op.is_content_prepared


@pytest.mark.parametrize("shape, transpose_dim, reverse", [
    ([1, 8, 8, 16], NHWC, [0, 2, 3, 1]), ([2, 5, 3], [0, 2, 1], [0, 2, 1]), ([4, 6], [0, 1], [0, 1])])
def test_batch_norm_shape_and_reverse_permutation(ops, shape, transpose_dim, reverse):
    x = ops.const("x", rand(shape), transpose_dim) if len(shape) == 2 else ops.data("x", shape, transpose_dim)
    c = shape[-1]
    bn = ops.op("FusedBatchNorm", [x, ops.const("g", rand([c])), ops.const("b", rand([c]))], {"eps": 1e-5})
    assert bn.shape == shape and bn.size == int(np.prod(shape)) * 2 and bn.attrs["transpose_dim"] == transpose_dim
    probe = torch.randn(*[2, 3, 4, 5][:len(shape)])
    assert bn.get_reverse_transpose_dim(probe, probe.permute(*transpose_dim)) == reverse


def test_reverse_permutation_search_fails_naming_the_operator(ops):
    bn = ops.op("FusedBatchNorm", [ops.const("x", rand([4, 6]), [0, 1]), ops.const("g", rand([6])), ops.const("b", rand([6]))],
                {"eps": 1e-5})
    with pytest.raises(AssertionError, match=r"^\[ERROR\] BatchNorm operator fusedbatchnorm: attribute inference has failed$"):
        bn.get_reverse_transpose_dim(torch.zeros(2, 3), torch.ones(3, 2))


def test_batch_norm_of_constant_data_is_what_its_command_computes(ops):
    """The folded scale holds the epsilon: the value is data * scale + offset, channel last."""
    x, g, b = rand([1, 3, 4, 4], 1), rand([3], 2), rand([3], 3)
    held = x.permute(0, 2, 3, 1)
    bn = ops.op("FusedBatchNorm", [ops.const("x", held, NHWC), ops.const("g", g), ops.const("b", b)], {"eps": 1e-3})
    bn.prepare_content()
    expected = F.batch_norm(x, torch.zeros(3), torch.ones(3), g, b, False, 0.1, 0.0).permute(0, 2, 3, 1)
    np.testing.assert_allclose(np.asarray(bn.value), expected.numpy().ravel(), rtol=1e-5, atol=1e-6)
    assert not bn.cmd


def test_batch_norm_worked_value(ops):
    bn = ops.op("FusedBatchNorm", [ops.const("x", [[2.0]], [0, 1]), ops.const("g", [3.0]), ops.const("b", [1.0])],
                {"eps": 1e-5})
    bn.prepare_content()
    assert list(bn.value) == [7.0]  # the epsilon is not applied a second time


def test_batch_norm_of_data_in_the_models_order_is_refused_beyond_a_matrix(ops):
    x = ops.data("x", [1, 16, 8, 8], transpose_dim=None)
    with pytest.raises(AssertionError, match="channels in dimension 1"):
        ops.op("FusedBatchNorm", [x, ops.const("g", rand([16])), ops.const("b", rand([16]))], {"eps": 1e-5})
