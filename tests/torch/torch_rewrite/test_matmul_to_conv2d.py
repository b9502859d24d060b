"""Matrix multiplies by constant weights as 1x1 convolutions."""
import pytest
import torch

from tests.torch.torch_rewrite.conftest import check_same, kinds, traced


class ByWeight(torch.nn.Module):
    def __init__(self, k=16, n=4):
        super().__init__()
        self.w = torch.nn.Parameter(torch.randn(k, n))

    def forward(self, x):
        return torch.matmul(x, self.w)


@pytest.mark.parametrize("shape, transposes", [([1, 16], 1), ([1, 1, 16], 1), ([8, 16], 3), ([2, 3, 16], 3),
                                               ([1, 4, 16], 3), ([1, 300, 16], 3)])
def test_a_product_becomes_a_convolution_whatever_its_row_count(hold, shape, transposes):
    """One row is the convolution's batch ([1, K, 1, 1]); more rows lie along one image's
    width ([1, K, 1, M]), the data transposed before the convolution and the result after
    it (besides the weight's transpose)."""
    module = ByWeight()
    h = hold(module, torch.randn(*shape))
    h.matmul_to_conv2d()
    k = kinds(h.graph)
    assert "aten::matmul" not in k and k.count("aten::_convolution") == 1
    assert k.count("aten::transpose") == transposes
    (line,) = h.optimize_logs
    assert line.startswith("Convert MatMul Node:") and " to Conv Node:" in line
    check_same(h, traced(module, torch.randn(*shape)), shape)


def test_an_mlp_keeps_its_outputs_in_order(hold):
    class Mlp(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.a, self.b = torch.nn.Linear(16, 32), torch.nn.Linear(32, 8)

        def forward(self, x):
            y = self.a(x)
            return self.b(torch.relu(y)), y
    module = Mlp()
    h = hold(module, torch.randn(4, 16))
    h.linear_to_matmul()
    h.matmul_to_conv2d()
    assert "aten::matmul" not in kinds(h.graph) and len(h.optimize_logs) == 4
    check_same(h, traced(module, torch.randn(4, 16)), [4, 16])


def test_what_stays_a_product(hold):
    class Two(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.w3 = torch.nn.Parameter(torch.randn(2, 16, 4))

        def forward(self, x, y):
            return torch.matmul(x, y), torch.matmul(x.unsqueeze(0).expand(2, 8, 16), self.w3)
    module = Two()
    h = hold(module, torch.randn(8, 16), torch.randn(16, 4))
    h.matmul_to_conv2d()
    assert h.optimize_logs == [] and kinds(h.graph).count("aten::matmul") == 2


def test_a_data_operand_of_another_rank_stays_a_product(hold):
    """A product whose data has neither 2 nor 3 dimensions has no convolution form: it stays
    a matrix multiply (as with the rewrite off), the others of the graph are rewritten."""
    class Mixed(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.w = torch.nn.Parameter(torch.randn(16, 4))

        def forward(self, x, y):
            return torch.matmul(x, self.w), torch.matmul(y, self.w)
    module = Mixed()
    h = hold(module, torch.randn(8, 16), torch.randn(2, 2, 2, 16))
    h.matmul_to_conv2d()
    k = kinds(h.graph)
    assert k.count("aten::matmul") == 1 and k.count("aten::_convolution") == 1 and len(h.optimize_logs) == 1
    check_same(h, traced(module, torch.randn(8, 16), torch.randn(2, 2, 2, 16)), [8, 16], [2, 2, 2, 16])


@pytest.mark.parametrize("shape, rewritten", [([1, 3, 5, 16], False), ([16], False), ([2, 5, 16], True),
                                              ([4, 16], True), ([1, 16], True), ([1, 1, 16], True)])
def test_a_linear_layer_is_rewritten_where_its_product_has_a_convolution_form(hold, shape, rewritten):
    """linear_to_matmul leaves a layer whose data is neither 2-D nor 3-D a linear layer."""
    module = torch.nn.Linear(16, 8)
    h = hold(module, torch.randn(*shape))
    h.linear_to_matmul()
    h.matmul_to_conv2d()
    k = kinds(h.graph)
    assert ("aten::linear" in k) is not rewritten and ("aten::_convolution" in k) is rewritten
    assert len(h.optimize_logs) == (2 if rewritten else 0)
    check_same(h, traced(module, torch.randn(*shape)), shape)


class Before(torch.nn.Module):
    """A linear layer of 8 outputs reading `before(x)`, `features` wide."""

    def __init__(self, before, features):
        super().__init__()
        self.before, self.fc = before, torch.nn.Linear(features, 8)

    def forward(self, x):
        return self.fc(self.before(x))


@pytest.mark.parametrize("before, shape, features, fixed", [
    (lambda x: torch.flatten(x, 1), [2, 4, 2, 2], 16, True),
    (lambda x: torch.flatten(x, 2), [2, 3, 4, 4], 16, True),
    (lambda x: torch.flatten(x), [4, 4], 16, True),                       # 1-D: stays
    (lambda x: x.view(x.size(0), -1), [2, 4, 2, 2], 16, True),
    (lambda x: x.reshape(1, 2, 2, 16), [4, 16], 16, True),               # 4-D: stays
    (lambda x: x.mean([2, 3]), [1, 16, 3, 3], 16, True),
    (lambda x: x.mean([1]), [2, 5, 16], 16, True),
    (lambda x: x.mean([-1], keepdim=True), [1, 3, 16], 1, True),
    (lambda x: torch.nn.functional.dropout(torch.flatten(x, 1), 0.5, False), [2, 4, 2, 2], 16, True),
    (lambda x: torch.relu(x), [1, 3, 5, 16], 16, True),                  # a model input's rank, 4-D: stays
    (lambda x: torch.nn.functional.hardtanh(x.mean([-2, -1])), [1, 16, 2, 2], 16, True),
    (lambda x: x.mean([0]).mean([0]), [3, 3, 16], 16, True),              # 1-D: stays
    (lambda x: x.unsqueeze(0), [4, 16], 16, False),                      # the graph does not fix these
    (lambda x: x.permute(0, 2, 1), [1, 16, 5], 16, False),
    (lambda x: x.mean([1, -1]), [2, 3, 16], 2, True),                    # axes of both signs: 1-D, stays
    (lambda x: x.squeeze(0), [1, 4, 16], 16, False),
])
def test_a_linear_layers_data_rank_the_graph_fixes_needs_no_run(tr, hold, before, shape, features, fixed):
    """The rewrite decides on the rank torch computes for the layer's data; where the graph
    fixes that rank (a model input, flatten, view or reshape to a size list, mean over
    constant axes, through a dropout or an activation) the pass
    runs nothing, else it runs the held model once; it loads nothing."""
    module = Before(before, features)
    x = torch.randn(*shape)
    rank = before(x).dim()
    h = hold(module, x)
    _, loads, runs = tr.model_traffic()
    h.linear_to_matmul()
    assert tr.model_traffic()[1:] == (loads, runs + (0 if fixed else 1))
    rewritten = rank in (2, 3)
    assert ("aten::linear" in kinds(h.graph)) is not rewritten and len(h.optimize_logs) == rewritten
    check_same(h, traced(module, x), shape)


class Chain(torch.nn.Module):
    """Linear layers back to back behind a flatten, a dropout and ReLUs between them."""

    def __init__(self, count):
        super().__init__()
        self.layers = torch.nn.ModuleList(torch.nn.Linear(16, 16) for _ in range(count))

    def forward(self, x):
        x = torch.nn.functional.dropout(torch.flatten(x, 1), 0.1, False)
        for layer in self.layers:
            x = torch.relu(layer(x))
        return x


def test_a_chain_of_linear_layers_takes_its_ranks_from_the_graph(tr, hold):
    """Each layer's rank follows from the one before it: a long chain runs nothing (and the
    walk back through it takes no native stack per layer)."""
    module = Chain(600)
    x = torch.randn(2, 4, 2, 2)
    h = hold(module, x)
    _, loads, runs = tr.model_traffic()
    h.linear_to_matmul()
    assert tr.model_traffic()[1:] == (loads, runs)
    assert "aten::linear" not in kinds(h.graph) and len(h.optimize_logs) == 600
    check_same(h, traced(module, x), [2, 4, 2, 2], runs=1)


class Residual(torch.nn.Module):
    """A convolution, batch norm and ReLU6 block, a padded depthwise convolution and a
    residual add: the batch passes through every one of them."""

    def __init__(self):
        super().__init__()
        self.stem = torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3, 2, 1), torch.nn.BatchNorm2d(8), torch.nn.ReLU6())
        self.depthwise = torch.nn.Conv2d(8, 8, 3, groups=8)

    def forward(self, x):
        x = self.stem(x)
        return x + self.depthwise(torch.nn.functional.pad(x, [1, 1, 1, 1]))


class Biased(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.bias = torch.nn.Parameter(torch.randn(16))

    def forward(self, x):
        return x + self.bias


def pooled(*layers):
    return torch.nn.Sequential(*layers, torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(), torch.nn.Dropout(0.2))


@pytest.mark.parametrize("before, shape, features, fixed", [
    (pooled(Residual()), [1, 3, 8, 8], 8, True),                          # one row: the convolution's batch
    (pooled(Residual()), [3, 3, 8, 8], 8, True),                          # rows along the width
    (lambda x: x, [5, 16], 16, True),
    (Biased(), [3, 16], 16, True),
    (lambda x: torch.nn.functional.max_pool2d(x, 2).view(x.size(0), -1), [2, 4, 2, 2], 4, True),
    (lambda x: x.mean([2, 3]), [2, 16, 3, 3], 16, True),
    (torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.Flatten(1)), [2, 3, 4, 4], 16, True),
    (lambda x: torch.flatten(x, 0, 1), [2, 3, 16], 16, False),            # rows the graph does not fix
    (torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.Flatten(1)), [3, 4, 4], 4, False),  # unbatched: 4 rows
    (lambda x: x.reshape(-1, 16), [2, 3, 16], 16, False),
    (lambda x: x, [2, 3, 16], 16, False),                                 # 3-D data: its shape from the run
    (lambda x: x.unsqueeze(0), [3, 16], 16, False),
])
def test_a_product_whose_operands_the_graph_fixes_runs_nothing(tr, hold, before, shape, features, fixed):
    """matmul_to_conv2d on a linear layer's product: with the weight's shape and the data's
    rows fixed by the graph, the pass runs nothing (else the held model once) and loads
    nothing; the convolution computes the product whatever its row count."""
    module = Before(before, features)
    x = torch.randn(*shape)
    h = hold(module, x)
    h.linear_to_matmul()
    convs, (_, loads, runs) = kinds(h.graph).count("aten::_convolution"), tr.model_traffic()
    h.matmul_to_conv2d()
    assert tr.model_traffic()[1:] == (loads, runs + (0 if fixed else 1))
    k = kinds(h.graph)
    assert "aten::matmul" not in k and k.count("aten::_convolution") == convs + 1
    check_same(h, traced(module, x), shape)


@pytest.mark.parametrize("shape, fixed", [([256, 32], True), ([1, 32], True), ([2, 5, 32], False)])
def test_the_products_behind_a_product_take_their_rows_from_the_graph(tr, hold, shape, fixed):
    """An MLP's later layers read the product of the layer before (linear-to-matmul's, by
    the transposed weight): of 2-D data its rows are the data's, so matmul-to-convolution runs
    nothing for any layer; 3-D data needs the run's shape."""
    module = torch.nn.Sequential(torch.nn.Linear(32, 64), torch.nn.ReLU(), torch.nn.Linear(64, 64, bias=False),
                                 torch.nn.Linear(64, 8))
    x = torch.randn(*shape)
    h = hold(module, x)
    h.linear_to_matmul()
    _, loads, runs = tr.model_traffic()
    h.matmul_to_conv2d()
    assert tr.model_traffic()[1:] == (loads, runs + (0 if fixed else 1))
    k = kinds(h.graph)
    assert "aten::matmul" not in k and k.count("aten::_convolution") == 3
    check_same(h, traced(module, x), shape)


@pytest.mark.parametrize("data, weight, fixed", [([3, 16], [16, 4], True), ([16], [16, 4], True),
                                                 ([2, 2, 2, 16], [16, 4], True), ([2, 3, 16], [16, 4], False)])
def test_a_product_by_a_parameter(tr, hold, data, weight, fixed):
    """The weight a parameter itself: data of a rank without a convolution form is settled
    as well (it stays a product), 3-D data is read from a run."""
    module = ByWeight(*weight)
    x = torch.randn(*data)
    h = hold(module, x)
    _, loads, runs = tr.model_traffic()
    h.matmul_to_conv2d()
    assert tr.model_traffic()[1:] == (loads, runs + (0 if fixed else 1))
    assert ("aten::matmul" in kinds(h.graph)) is (len(data) not in (2, 3))
    check_same(h, traced(module, x), data)


class LinearAndItsTranspose(torch.nn.Module):
    """A linear layer's weight also multiplied through the user's own transpose of it, in the
    layer's orientation: `fc(x) + x @ fc.weight.transpose(0, 1)` (or `.t()`)."""

    def __init__(self, t):
        super().__init__()
        self.fc, self.t = torch.nn.Linear(16, 16), t

    def forward(self, x):
        w = self.fc.weight.t() if self.t else self.fc.weight.transpose(-1, 0)
        return self.fc(x) + x @ w


@pytest.mark.parametrize("t", [True, False])
def test_a_weight_and_the_users_transpose_of_it_read_one_kernel(hold, t):
    module = LinearAndItsTranspose(t)
    x = torch.randn(3, 16)
    h = hold(module, x)
    h.linear_to_matmul()
    h.matmul_to_conv2d()
    convs = [n for n in h.graph.nodes() if n.kind() == "aten::_convolution"]
    assert len(convs) == 2 and len({n.inputsAt(1).debugName() for n in convs}) == 1
    check_same(h, traced(module, x), [3, 16])
