import warnings

import pytest
import torch

torch.set_num_threads(1)


@pytest.fixture(scope="session")
def tl():
    import npu_compiler.v150.torch_layers as torch_layers
    return torch_layers


@pytest.fixture
def make(tl, tracker):
    """Builds an operator of the common constructor form by class name."""
    def build(cls, name, inputs=(), attrs=None, **fields):
        op = getattr(tl, cls)(name, [i.name for i in inputs], {} if attrs is None else attrs, tracker)
        op.input_ops = list(inputs)
        for i in inputs:
            i.output_ops = i.output_ops + [op]
        for key, value in fields.items():
            setattr(op, key, value)
        return op
    return build


def trace(module, *example):
    """`module` traced on `example` (TorchScript tracing, which this torch marks deprecated)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return torch.jit.trace(module, example)


def traced_graph(module, *example):
    """The inlined TorchScript graph of `module` traced on `example`."""
    return trace(module, *example).inlined_graph
