"""The convolution splits: the rewritten model computes what the original does."""
import pytest
import torch

from tests.torch.torch_rewrite.conftest import check_same, kinds, traced

S = 2


class ConvRelu(torch.nn.Module):
    def __init__(self, out=64, bias=True, inplace=False):
        super().__init__()
        self.conv = torch.nn.Conv2d(8, out, 3, padding=1, bias=bias)
        self.relu = torch.nn.ReLU(inplace=inplace)

    def forward(self, x):
        return self.relu(self.conv(x))


def unit_cache(in_channels, units, bias=True):
    """A cache holding `units` output channels of a 3 x 3 convolution over `in_channels`."""
    return (9 * in_channels + (1 if bias else 0)) * S * units


@pytest.mark.parametrize("bias, inplace", [(True, False), (False, True)])
def test_split_conv2d_relu(hold, bias, inplace):
    module = ConvRelu(bias=bias, inplace=inplace)
    h = hold(module, torch.randn(1, 8, 6, 6))
    h.split_conv2d_relu(unit_cache(8, 13, bias), False)
    assert h.optimize_logs[0].startswith("Split Conv2d Relu Node:")
    assert h.optimize_logs[0].endswith(" to 6 sub-Conv2d Relu Node")
    k = kinds(h.graph)
    assert (k.count("aten::_convolution"), k.count("aten::relu"), k.count("aten::cat")) == (6, 6, 1)
    assert "aten::relu_" not in k
    check_same(h, traced(module, torch.randn(1, 8, 6, 6)), [1, 8, 6, 6])


def test_split_conv2d_keeps_output_order_and_every_reader(hold):
    class TwoReaders(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = torch.nn.Conv2d(8, 10, 3, padding=1)

        def forward(self, x):
            y = self.conv(x)
            return torch.sigmoid(y), y, y * 2
    module = TwoReaders()
    h = hold(module, torch.randn(1, 8, 6, 6))
    h.split_conv2d(1 << 30, False)  # ample cache: 10 channels lowered to a unit of 8
    assert h.optimize_logs == [h.optimize_logs[0]] and h.optimize_logs[0].endswith(" to 2 sub-Conv2d Node")
    check_same(h, traced(module, torch.randn(1, 8, 6, 6)), [1, 8, 6, 6])


def test_split_conv2d_relu_leaves_a_convolution_another_node_reads(hold):
    class Shared(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = torch.nn.Conv2d(8, 10, 3, padding=1)

        def forward(self, x):
            y = self.conv(x)
            return torch.relu(y) + y
    h = hold(Shared(), torch.randn(1, 8, 6, 6))
    h.split_conv2d_relu(1 << 30, False)
    assert h.optimize_logs == []
    assert kinds(h.graph).count("aten::_convolution") == 1


@pytest.mark.parametrize("module, shape", [
    (torch.nn.Conv2d(8, 10, 3, groups=2), [1, 8, 6, 6]),          # grouped
    (torch.nn.Conv2d(8, 10, 6), [1, 8, 6, 6]),                    # 1 x 1 output
    (torch.nn.ConvTranspose2d(8, 10, 3), [1, 8, 6, 6]),           # transposed
    (torch.nn.Conv2d(8, 12, 3), [1, 8, 6, 6]),                    # a unit of every channel
    (torch.nn.Conv1d(8, 10, 3), [1, 8, 6]),                       # not 2-D
])
def test_convolutions_that_stay_whole(hold, module, shape):
    h = hold(module, torch.randn(*shape))
    h.split_conv2d(1 << 30, False)
    assert h.optimize_logs == []
    assert kinds(h.graph).count("aten::cat") == 0


def test_a_convolution_no_channel_of_which_fits_is_refused_before_any_edit(hold):
    module = torch.nn.Sequential(torch.nn.Conv2d(8, 64, 1), torch.nn.Conv2d(64, 64, 3, padding=1))
    h = hold(module, torch.randn(1, 8, 64, 64))
    before = h.graph.str()
    with pytest.raises(AssertionError, match=r"^\[ERROR\] NPU Compiler failed to split convolution \S+: one output "
                                             r"channel's work, 64 x 64 x 64 input channels, exceeds"):
        h.split_conv2d(1 << 30, True)  # the first would split; the second's one channel is over budget
    assert h.graph.str() == before and h.optimize_logs == []


def test_a_computed_weight_is_taken_from_a_run_of_the_saved_model(hold):
    class Scaled(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.weight = torch.nn.Parameter(torch.randn(10, 8, 3, 3))
            self.bias = torch.nn.Parameter(torch.randn(10))

        def forward(self, x):
            return torch.relu(torch.nn.functional.conv2d(x, self.weight * 2, self.bias + 1))
    module = Scaled()
    h = hold(module, torch.randn(1, 8, 6, 6))
    h.split_conv2d_relu(1 << 30, False)
    assert len(h.optimize_logs) == 1
    check_same(h, traced(module, torch.randn(1, 8, 6, 6)), [1, 8, 6, 6])


def test_two_candidates_are_split_in_graph_order(hold):
    module = torch.nn.Sequential(ConvRelu(out=8), torch.nn.Conv2d(8, 10, 3), torch.nn.ReLU())
    h = hold(module, torch.randn(1, 8, 6, 6))
    h.split_conv2d_relu(unit_cache(8, 4), False)
    assert [line.rsplit(" to ", 1)[1] for line in h.optimize_logs] == ["2 sub-Conv2d Relu Node", "3 sub-Conv2d Relu Node"]
    check_same(h, traced(module, torch.randn(1, 8, 6, 6)), [1, 8, 6, 6])


class OneConvTwoSizes(torch.nn.Module):
    """One convolution applied to an image and to a crop of it: the image's output needs a
    split, the crop's none."""

    def __init__(self, bias):
        super().__init__()
        self.conv = torch.nn.Conv2d(8, 64, 3, padding=1, bias=bias)

    def forward(self, x):
        return self.conv(x), self.conv(x[:, :, :2, :2])


@pytest.mark.parametrize("bias", [True, False])
def test_convolutions_of_one_kernel_are_split_alike_over_shared_parts(hold, bias):
    """Every convolution of one kernel reads the same part constants, so that each part is
    laid out once: the crop's convolution is split as the image's is, though it needs no
    split itself."""
    module = OneConvTwoSizes(bias)
    x = torch.randn(1, 8, 12, 12)
    h = hold(module, x)
    h.split_conv2d(unit_cache(8, 13, bias) * 4, False)
    assert [line.split(" to ")[-1] for line in h.optimize_logs] == ["2 sub-Conv2d Node"] * 2, h.optimize_logs
    convs = [n for n in h.graph.nodes() if n.kind() == "aten::_convolution"]
    assert len(convs) == 4
    assert len({n.inputsAt(1).debugName() for n in convs}) == 2
    if bias:
        assert len({n.inputsAt(2).debugName() for n in convs}) == 2
    check_same(h, traced(module, x), [1, 8, 12, 12])
