"""The batch-norm fold: the rewritten model computes what the original does."""
import pytest
import torch

from tests.torch.torch_rewrite.conftest import check_same, kinds, traced


def randomised(bn):
    with torch.no_grad():
        bn.running_mean.normal_()
        bn.running_var.uniform_(0.5, 2.0)
        bn.weight.normal_()
        bn.bias.normal_()
    return bn


class ConvBn(torch.nn.Module):
    def __init__(self, bias=True, dims=2):
        super().__init__()
        conv, bn = (torch.nn.Conv2d, torch.nn.BatchNorm2d) if dims == 2 else (torch.nn.Conv1d, torch.nn.BatchNorm1d)
        self.conv = conv(4, 6, 3, bias=bias)
        self.bn = randomised(bn(6))

    def forward(self, x):
        return torch.relu(self.bn(self.conv(x)))


class LinearBn(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.fc = torch.nn.Linear(5, 6)
        self.bn = randomised(torch.nn.BatchNorm1d(6))

    def forward(self, x):
        return self.bn(self.fc(x))


@pytest.mark.parametrize("module, shape", [(ConvBn(), [1, 4, 7, 7]), (ConvBn(bias=False), [1, 4, 7, 7]),
                                           (ConvBn(dims=1), [1, 4, 9]), (LinearBn(), [3, 5])],
                         ids=["conv", "conv-no-bias", "conv1d", "linear"])
def test_fold(hold, module, shape):
    h = hold(module, torch.randn(*shape))
    h.fused_conv2d_batch_norms()
    assert "aten::batch_norm" not in kinds(h.graph)
    assert len(h.optimize_logs) == 1 and h.optimize_logs[0].startswith("Fuse BN Node:")
    assert " to Conv Node:" in h.optimize_logs[0]
    check_same(h, traced(module, torch.randn(*shape)), shape)


def test_the_worked_numbers(hold):
    module = ConvBn()
    with torch.no_grad():
        for t, v in ((module.bn.weight, 2.0), (module.bn.running_var, 3.0), (module.bn.running_mean, 1.0),
                     (module.conv.bias, 5.0), (module.bn.bias, 0.5)):
            t.fill_(v)
    module.bn.eps = 1.0
    h = hold(module, torch.randn(1, 4, 7, 7))
    h.fused_conv2d_batch_norms()
    state = h.script_module.state_dict()
    assert torch.equal(state["conv.bias"], torch.full((6,), 4.5))
    assert torch.equal(state["conv.weight"], module.conv.weight)  # a factor of 1


def test_a_layer_another_node_reads_keeps_its_batch_norm(hold):
    class Shared(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = torch.nn.Conv2d(4, 6, 3)
            self.bn = randomised(torch.nn.BatchNorm2d(6))

        def forward(self, x):
            y = self.conv(x)
            return self.bn(y) + y
    module = Shared()
    h = hold(module, torch.randn(1, 4, 7, 7))
    h.fused_conv2d_batch_norms()
    assert h.optimize_logs == [] and "aten::batch_norm" in kinds(h.graph)
    check_same(h, traced(module, torch.randn(1, 4, 7, 7)), [1, 4, 7, 7])


def test_a_weight_two_layers_share_keeps_its_batch_norms(hold):
    class Twice(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = torch.nn.Conv2d(4, 4, 3, padding=1)
            self.bn = randomised(torch.nn.BatchNorm2d(4))

        def forward(self, x):
            return self.bn(self.conv(self.conv(x)))
    module = Twice()
    h = hold(module, torch.randn(1, 4, 7, 7))
    h.fused_conv2d_batch_norms()
    assert h.optimize_logs == []
    check_same(h, traced(module, torch.randn(1, 4, 7, 7)), [1, 4, 7, 7])


def test_transposed_convolutions_keep_their_batch_norms(hold):
    module = torch.nn.Sequential(torch.nn.ConvTranspose2d(4, 6, 3), randomised(torch.nn.BatchNorm2d(6)))
    h = hold(module, torch.randn(1, 4, 5, 5))
    h.fused_conv2d_batch_norms()
    assert h.optimize_logs == []
    check_same(h, traced(module, torch.randn(1, 4, 5, 5)), [1, 4, 5, 5])


def test_a_batch_norm_that_cannot_fold_is_refused_naming_it_and_leaves_every_fold_undone(hold):
    """A batch norm without affine parameters behind a convolution: one "[ERROR] " line naming
    it, its layer and why, the node held as the refused one; nothing folded before it stays."""
    module = torch.nn.Sequential(ConvBn(), torch.nn.Conv2d(6, 6, 1), torch.nn.BatchNorm2d(6, affine=False))
    h = hold(module, torch.randn(1, 4, 7, 7))
    assert h.failed_node is None
    before, weights = h.graph.str(), {k: v.clone() for k, v in h.script_module.state_dict().items()}
    with pytest.raises(AssertionError) as refusal:
        h.fused_conv2d_batch_norms()
    bn = [n for n in h.graph.nodes() if n.kind() == "aten::batch_norm"][-1]
    conv = list(bn.inputs())[0].node()
    # without weight and bias it is refused with FUSE_BN off too: the line says what computes the same
    assert str(refusal.value) == (
        "[ERROR] batch norm %s cannot fold into the convolution %s before it: its weight (scale) is None (a batch "
        "norm without weight and bias is refused with FUSE_BN and without it: give it weight 1 and bias 0, which "
        "computes the same (a BatchNorm module built with affine=True starts with them; F.batch_norm takes "
        "torch.ones(C) and torch.zeros(C) made outside forward), or write it out: (x - mean.view(1, -1, 1, 1)) / "
        "torch.sqrt(var.view(1, -1, 1, 1) + eps) on [N, C, H, W] data, with mean.view(1, -1, 1) and "
        "var.view(1, -1, 1) on [N, C, L] and mean.view(1, -1) and var.view(1, -1) on [N, C])"
        % (bn.output().debugName(), conv.output().debugName()))
    assert h.failed_node.output().debugName() == bn.output().debugName()
    assert h.graph.str() == before and h.optimize_logs == []
    assert all(torch.equal(v, weights[k]) for k, v in h.script_module.state_dict().items())


def test_a_batch_norm_behind_anything_else_stays(hold):
    module = torch.nn.Sequential(torch.nn.ReLU(), randomised(torch.nn.BatchNorm2d(4)))
    h = hold(module, torch.randn(1, 4, 5, 5))
    h.fused_conv2d_batch_norms()
    assert h.optimize_logs == [] and "aten::batch_norm" in kinds(h.graph)


class LinearThen(torch.nn.Module):
    """A linear layer of `features` outputs and a batch norm of `channels` channels behind it."""

    def __init__(self, features, channels, norm=torch.nn.BatchNorm1d):
        super().__init__()
        self.fc = torch.nn.Linear(16, features)
        self.bn = randomised(norm(channels))

    def forward(self, x):
        return self.bn(self.fc(x))


@pytest.mark.parametrize("module, shape", [(LinearThen(5, 5), [1, 5, 16]), (LinearThen(3, 3, torch.nn.BatchNorm2d),
                                                                             [1, 3, 5, 16]),
                                           (LinearThen(6, 3), [1, 3, 16])],
                         ids=["3-d, counts alike", "4-d, counts alike", "3-d, counts differ"])
def test_a_batch_norm_over_other_axes_than_the_features_stays(hold, module, shape):
    """On 3-D or 4-D data the batch norm normalises axis 1, the linear layer's features are
    the last axis: folding would scale the wrong values, whether or not the counts match."""
    h = hold(module, torch.randn(*shape))
    h.fused_conv2d_batch_norms()
    assert h.optimize_logs == [] and "aten::batch_norm" in kinds(h.graph)
    check_same(h, traced(module, torch.randn(*shape)), shape)


def test_a_fault_inside_the_pass_is_a_bug_line_naming_the_pass_and_node(hold, monkeypatch):
    """Not a bare exception name: the pass and the node it was working on."""
    import npu_compiler.v120.torch_utils as torch_utils
    module = ConvBn()
    h = hold(module, torch.randn(1, 4, 7, 7))
    (bn,) = [n for n in h.graph.nodes() if n.kind() == "aten::batch_norm"]

    def broken(node):
        raise KeyError("eps")
    monkeypatch.setattr(torch_utils, "get_constant", broken)
    with pytest.raises(AssertionError, match=r"^\[BUG\] the graph optimiser's pass fused_conv2d_batch_norms failed at "
                                             r"node %s \(aten::batch_norm\): KeyError: 'eps'$" % bn.output().debugName()):
        h.fused_conv2d_batch_norms()


class LinearBnAfter(LinearBn):
    """LinearBn on `before(x)`."""

    def __init__(self, before):
        super().__init__()
        self.before = before

    def forward(self, x):
        return super().forward(self.before(x))


@pytest.mark.parametrize("before, shape, runs", [
    (lambda x: x, [3, 5], 0),                                   # a model input: its configured rank
    (lambda x: torch.flatten(x, 1), [3, 5, 1], 0),
    (lambda x: x.view(1, 5, 3).permute(2, 0, 1)[0], [15], 1),  # the graph does not fix it: one run
    (lambda x: x.unsqueeze(0), [6, 5], 1),                      # 3-D data, found by the run: stays
])
def test_the_rank_behind_a_batch_norm_comes_from_the_graph_or_one_run(tr, hold, before, shape, runs):
    module = LinearBnAfter(before)
    x = torch.randn(*shape)
    h = hold(module, x)
    _, loads, ran = tr.model_traffic()
    h.fused_conv2d_batch_norms()
    assert tr.model_traffic()[1:] == (loads, ran + runs)  # the runs are of the held model: no load
    folded = module.fc(before(x)).dim() == 2
    assert ("aten::batch_norm" in kinds(h.graph)) is not folded and len(h.optimize_logs) == folded
    check_same(h, traced(module, x), shape)
