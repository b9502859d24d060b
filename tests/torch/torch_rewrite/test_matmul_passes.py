"""Linear layers as matrix multiplies, and the matrix-multiply split."""
import pytest
import torch

from tests.torch.torch_rewrite.conftest import check_same, kinds, traced


class Mlp(torch.nn.Module):
    def __init__(self, bias=True):
        super().__init__()
        self.a = torch.nn.Linear(200, 100, bias=bias)
        self.b = torch.nn.Linear(100, 10)

    def forward(self, x):
        return self.b(torch.relu(self.a(x)))


@pytest.mark.parametrize("bias, rows", [(True, 1), (False, 1), (True, 2)])
def test_linear_to_matmul(hold, bias, rows):
    module = Mlp(bias)
    h = hold(module, torch.randn(rows, 200))
    h.linear_to_matmul()
    k = kinds(h.graph)
    assert "aten::linear" not in k
    assert (k.count("aten::matmul"), k.count("aten::transpose"), k.count("aten::add")) == (2, 2, 1 + bias)
    assert all(line.startswith("Convert Linear Node:") and " to MatMul Node:" in line for line in h.optimize_logs)
    check_same(h, traced(module, torch.randn(rows, 200)), [rows, 200])


class Chained(torch.nn.Module):
    """Linear layers reading one another's output directly: each is rewritten once the one
    before it has been."""

    def __init__(self, sizes, residual=False):
        super().__init__()
        self.layers = torch.nn.ModuleList(torch.nn.Linear(a, b) for a, b in zip(sizes, sizes[1:]))
        self.residual = residual

    def forward(self, x):
        for layer in self.layers:
            y = layer(x)
            x = y + x if self.residual else y
        return x


@pytest.mark.parametrize("sizes, residual, shape", [([16, 16, 16], False, [1, 16]), ([16, 32, 16], False, [1, 16]),
                                                    ([16, 16, 16], True, [1, 16]), ([16, 16, 8], False, [3, 16]),
                                                    ([16, 8, 8, 4], False, [2, 5, 16])])
def test_linear_layers_back_to_back(hold, sizes, residual, shape):
    module = Chained(sizes, residual)
    h = hold(module, torch.randn(*shape))
    h.linear_to_matmul()
    k = kinds(h.graph)
    layers = len(sizes) - 1
    assert "aten::linear" not in k and len(h.optimize_logs) == layers
    assert (k.count("aten::transpose"), k.count("aten::matmul"), k.count("aten::add")) == (layers, layers,
                                                                                        layers * (1 + residual))
    check_same(h, traced(module, torch.randn(*shape)), shape)


@pytest.mark.parametrize("shape", [[1, 200], [1, 1, 200]], ids=["2-D", "3-D data"])
def test_split_matmul_joins_on_the_last_dimension(hold, shape):
    module = Mlp()
    h = hold(module, torch.randn(*shape))
    h.linear_to_matmul()
    h.split_matmul(False)
    # the [200, 100] weight: columns 0-31, 32-63, 64-95, 96-99; the [100, 10] one stays whole
    assert [line.rsplit(" to ", 1)[1] for line in h.optimize_logs[2:]] == ["4 sub-matmul Node"]
    constants = [n.output().toIValue() for n in h.graph.nodes()
                 if n.kind() == "prim::Constant" and n.output().type().kind() == "TensorType"]
    assert sorted(tuple(c.shape) for c in constants) == [(200, 4), (200, 32), (200, 32), (200, 32)]
    check_same(h, traced(module, torch.randn(*shape)), shape)


def test_split_matmul_keeps_the_output_order(hold):
    class Two(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.w = torch.nn.Parameter(torch.randn(540, 64))

        def forward(self, x):
            return torch.matmul(x, self.w), x * 2
    module = Two()
    h = hold(module, torch.randn(2, 540))
    h.split_matmul(True)
    assert len(h.optimize_logs) == 1 and h.optimize_logs[0].endswith(" to 2 sub-matmul Node")
    check_same(h, traced(module, torch.randn(2, 540)), [2, 540])


def test_split_matmul_leaves_what_is_no_constant_weight(hold):
    class Data(torch.nn.Module):
        def forward(self, x, y):
            return torch.matmul(x, y)
    h = hold(Data(), torch.randn(4, 600), torch.randn(600, 64))
    h.split_matmul(False)
    assert h.optimize_logs == []


def test_split_matmul_refuses_a_weight_that_is_not_2_d(hold):
    class Batched(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.w = torch.nn.Parameter(torch.randn(2, 540, 64))

        def forward(self, x):
            return torch.matmul(x, self.w)
    h = hold(Batched(), torch.randn(2, 4, 540))
    with pytest.raises(AssertionError, match=r"^\[ERROR\] MatMul operator input1 must be 2 dimensions!$"):
        h.split_matmul(False)
