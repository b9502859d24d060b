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


def infer(tl, graph, values):
    """The value records of `graph`: its inputs known (`values` by position, None for a
    run-time input of the example's shape), constants and lists recorded as the driver
    records them, every other node through the factory's inference entry."""
    outputs = {}
    for value, (example, known) in zip(graph.inputs(), values):
        outputs[value.debugName()] = {"value": example.numpy() if known else None, "shape": list(example.shape)}
    for node in graph.nodes():
        out = node.output() if node.outputsSize() == 1 else None
        if node.kind() == "prim::Constant":
            v = out.toIValue()
            outputs[out.debugName()] = ({"value": v.numpy(), "shape": list(v.shape)} if isinstance(v, torch.Tensor)
                                        else {"value": v, "shape": None})
        elif node.kind() == "prim::ListConstruct":
            outputs[out.debugName()] = {"value": [outputs[i.debugName()]["value"] for i in node.inputs()],
                                        "shape": None}
        else:
            outputs[out.debugName()] = tl.OpsFactory.gen_op_info(node.kind(), node, outputs)
    return outputs


def check_records(tl, kind, fn, shape, compare):
    """The record of `fn`'s `kind` node: torch's result on a known input (its values by
    `compare`), its shape alone on a run-time one."""
    import numpy as np
    x = torch.arange(float(np.prod(shape))).reshape(shape) / 7 - 3
    graph = traced_graph(fn, x)
    name = node_of(graph, kind).output().debugName()
    expected = fn(x)
    known = infer(tl, graph, [(x, True)])[name]
    assert list(known) == ["value", "shape"] and known["shape"] == list(expected.shape)
    compare(known["value"], expected.numpy())
    assert infer(tl, graph, [(x, False)])[name] == {"value": None, "shape": list(expected.shape)}


def converted(tl, tracker, fn, shape, kind):
    """The operator the factory converts `fn`'s `kind` node into (traced on a run-time input
    of `shape`), with the node, the records and the graph."""
    x = torch.randn(shape)
    graph = traced_graph(fn, x)
    node = node_of(graph, kind)
    outputs = infer(tl, graph, [(x, False)])
    tl.OpsFactory.reference_tracker = tracker
    return tl.OpsFactory.convert_and_create_op(kind, node, outputs), node, outputs, graph


def node_of(graph, kind):
    (node,) = [n for n in graph.nodes() if n.kind() == kind]
    return node


class Value:
    def __init__(self, name):
        self.name = name

    def debugName(self):
        return self.name


class Node:
    """A TorchScript node as the converters and inference functions read it."""

    def __init__(self, inputs, output="out"):
        self._inputs, self._output = inputs, output

    def inputs(self):
        return iter([Value(n) for n in self._inputs])

    def outputs(self):
        return iter([Value(self._output)])
