import warnings

import pytest
import torch


@pytest.fixture(scope="session")
def tr():
    import npu_compiler.v120.torch_rewrite as torch_rewrite
    return torch_rewrite


def traced(module, *example):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return torch.jit.trace(module.eval(), example)


@pytest.fixture
def hold(tr, config):
    """An optimize_graph of `module` traced on `example`, INPUT_OPS set to the example's shapes."""
    def build(module, *example):
        config.INPUT_OPS = {"x%d" % i: list(e.shape) for i, e in enumerate(example)}
        return tr.optimize_graph(traced(module, *example))
    return build


def kinds(graph):
    return [n.kind() for n in graph.nodes()]


def check_same(holder, original, *example_shapes, runs=3, atol=1e-5):
    """The rewritten model, its edits saved and loaded back as a compile takes it, computes
    what the original does on random inputs, and its graph passes torch's consistency check."""
    holder.save_edits()
    holder.graph.lint()
    for _ in range(runs):
        xs = [torch.randn(*s) for s in example_shapes]
        want, got = original(*xs), holder.script_module(*xs)
        if isinstance(want, tuple):
            assert len(got) == len(want)
            for w, g in zip(want, got):
                assert torch.allclose(g, w, atol=atol, rtol=1e-4)
        else:
            assert torch.allclose(got, want, atol=atol, rtol=1e-4)
