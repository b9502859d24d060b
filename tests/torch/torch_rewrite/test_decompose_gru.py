"""GRUs unrolled into their arithmetic."""
import pytest
import torch

from tests.torch.torch_rewrite.conftest import check_same, kinds, traced

# one time step's nodes with biases, constants aside (the reload places those first)
STEP_WITH_BIAS = ["aten::matmul", "aten::add", "aten::split", "prim::ListUnpack",
                  "aten::transpose", "aten::matmul", "aten::add", "aten::split",
                  "prim::ListUnpack", "aten::add", "aten::sigmoid", "aten::add", "aten::sigmoid", "aten::mul",
                  "aten::add", "aten::tanh", "aten::sub", "aten::mul", "aten::mul", "aten::sub"]


class Net(torch.nn.Module):
    def __init__(self, layers=2, bias=True, batch_first=False, bidirectional=False):
        super().__init__()
        self.gru = torch.nn.GRU(16, 8, layers, bias=bias, batch_first=batch_first, bidirectional=bidirectional)

    def forward(self, x):
        out, state = self.gru(x)
        return out, state


@pytest.mark.parametrize("layers, bias, batch_first, shape", [
    (2, True, False, [5, 1, 16]), (1, False, False, [5, 1, 16]), (2, True, True, [1, 5, 16]), (3, True, False, [1, 1, 16])])
def test_decomposition_computes_what_the_gru_does(hold, layers, bias, batch_first, shape):
    module = Net(layers, bias, batch_first)
    h = hold(module, torch.randn(*shape))
    h.decompose_gru()
    assert "aten::gru" not in kinds(h.graph)
    (line,) = h.optimize_logs
    assert line.startswith("Decompose GRU Node:") and line.endswith("\n")
    check_same(h, traced(module, torch.randn(*shape)), shape, atol=1e-5)


def test_each_step_is_the_nodes_in_their_order(tr, config):
    from tests.torch.torch_rewrite.conftest import traced as trace
    config.INPUT_OPS = {"x": [5, 1, 16]}
    h = tr.optimize_graph(trace(Net(2), torch.randn(5, 1, 16)))
    h.decompose_gru()
    k = [n.kind() for n in h.graph.nodes() if n.kind() not in ("prim::GetAttr", "prim::Constant")]
    steps = 0
    for i in range(len(k) - len(STEP_WITH_BIAS) + 1):
        if [x for x in k[i:i + len(STEP_WITH_BIAS)]] == STEP_WITH_BIAS:
            steps += 1
    assert steps == 2 * 5


@pytest.mark.parametrize("module, shape, message", [
    (Net(), [5, 2, 16], r"^\[ERROR\] NPU Compiler GRU operator currently only supports input batch_size == 1!$"),
    (Net(batch_first=True), [2, 5, 16], r"batch_size == 1"),
    (Net(bidirectional=True), [5, 1, 16], r"^\[ERROR\] NPU Compiler does not support bidirectional GRU!: its argument "
     r"bidirectional is True \(GRU \S+\), where the NPU computes one direction \(bidirectional False\) alone$"),
    (Net(bidirectional=True), [5, 2, 16], r"batch_size == 1"),
])
def test_refusals(hold, module, shape, message):
    h = hold(module, torch.randn(*shape))
    before = h.graph.str()
    with pytest.raises(AssertionError, match=message):
        h.decompose_gru()
    assert h.graph.str() == before
    # the GRU, for the line that places the refusal in the user's module
    assert h.failed_node is not None and h.failed_node.kind() == "aten::gru"


class Twice(torch.nn.Module):
    """One GRU module applied to the sequence and to its own output: each call reads the
    module's parameters anew."""

    def __init__(self, layers=1, batch_first=False):
        super().__init__()
        self.gru = torch.nn.GRU(16, 16, layers, batch_first=batch_first)

    def forward(self, x):
        return self.gru(self.gru(x)[0])[0]


@pytest.mark.parametrize("layers, batch_first, shape", [(1, False, [4, 1, 16]), (2, True, [1, 3, 16])])
def test_a_gru_called_twice_multiplies_by_one_transpose_per_weight(tr, hold, layers, batch_first, shape):
    """The expansions of one module's calls share the transpose of each weight, so that the
    products read one kernel a weight and the weight is laid out once; the products' data
    are rows whose shapes the expansion knows, so matmul-to-convolution runs nothing."""
    module = Twice(layers, batch_first)
    h = hold(module, torch.randn(*shape))
    h.decompose_gru()
    transposed = {n.inputsAt(0).debugName() for n in h.graph.nodes()
                  if n.kind() == "aten::transpose" and n.inputsAt(0).node().kind() == "prim::GetAttr"}
    assert len(transposed) == 2 * layers  # W_ih and W_hh of each layer, transposed once for both calls
    weights = [n for n in h.graph.nodes() if n.kind() == "aten::matmul"]
    assert len({n.inputsAt(1).debugName() for n in weights}) == 2 * layers
    _, loads, runs = tr.model_traffic()
    h.matmul_to_conv2d()
    assert tr.model_traffic()[1:] == (loads, runs)
    assert "aten::matmul" not in kinds(h.graph)
    kernels = {n.inputsAt(1).debugName() for n in h.graph.nodes() if n.kind() == "aten::_convolution"}
    assert len(kernels) == 2 * layers
    check_same(h, traced(module, torch.randn(*shape)), shape, atol=1e-5)
