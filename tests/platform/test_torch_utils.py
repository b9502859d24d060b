"""The TorchScript helper functions, on traced modules."""
import importlib

import pytest
import torch

from npu_compiler._modules import GENERATIONS
from npu_compiler.platform import torch_utils
from tests.torch.conftest import trace


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.block = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 1, groups=1), torch.nn.BatchNorm2d(4))

    def forward(self, x, y):
        return self.block(x) + y, y


@pytest.fixture(scope="module")
def traced():
    return trace(Net().eval(), torch.randn(1, 3, 4, 4), torch.randn(1, 4, 4, 4))


def test_every_generation_names_the_one_module():
    for gen in GENERATIONS:
        assert importlib.import_module("npu_compiler.%s.torch_utils" % gen) is torch_utils


@pytest.mark.parametrize("pairs,shapes", [
    ([("x", [1, 3, 4, 4]), ("y", {"shape": [1, 4, 4, 4]})], [[1, 3, 4, 4], [1, 4, 4, 4]]),
    ([("y", [1, 4, 4, 4]), ("x", [1, 3, 4, 4])], [[1, 3, 4, 4], [1, 4, 4, 4]]),  # by name, in input order
    ([("a", [2]), ("b", [3])], [[2], [3]]),                                      # unnamed: by position
])
def test_input_vars_in_positional_order(traced, pairs, shapes):
    graph = traced.inlined_graph
    info = torch_utils.get_input_vars(graph, pairs)
    names = [v.debugName() for v in list(graph.inputs())[1:]]
    assert list(info) == names and [r["shape"] for r in info.values()] == shapes


def test_an_input_without_shape_is_named(traced):
    with pytest.raises(KeyError, match="model input y"):
        torch_utils.get_input_vars(traced.inlined_graph, [("x", [1, 3, 4, 4])])


def test_getattr_names_reach_the_state_dict(traced):
    graph, state = traced.inlined_graph, traced.state_dict()
    found = torch_utils.gen_getattr_full_name_dict(graph, state)
    conv = next(n for n in graph.nodes() if n.kind() == "aten::_convolution")
    weight, bias = (v.debugName() for v in list(conv.inputs())[1:3])
    assert found[weight] == "block.0.weight" and found[bias] == "block.0.bias"
    assert set(found.values()) <= set(state) and "block.1.running_mean" in found.values()
    assert torch_utils.get_constant(list(conv.inputs())[8].node()) == 1


def test_constants_and_return_names(traced):
    graph = traced.inlined_graph
    names = torch_utils.get_input_names(graph.return_node())
    assert names == [v.debugName() for v in graph.return_node().inputs()]
    with pytest.raises(ValueError, match="prim::Constant"):
        torch_utils.get_constant(graph.return_node())
