import importlib
import os
import sys

import pytest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tools")


class GraphMaker:
    """Writes GraphDefs node by node, as a file from elsewhere may hold them."""

    def __init__(self):
        from tensorflow.core.framework import graph_pb2, types_pb2
        self.types = types_pb2
        self.graph = graph_pb2.GraphDef()

    def node(self, name, op, inputs=(), **types):
        n = self.graph.node.add()
        n.name, n.op = name, op
        n.input.extend(inputs)
        for key, dtype in types.items():
            n.attr[key].type = dtype
        return n

    def placeholder(self, name, dims):
        n = self.node(name, "Placeholder", dtype=self.types.DT_FLOAT)
        for d in dims:
            n.attr["shape"].shape.dim.add().size = d
        return n

    def const(self, name, dims, values=(1.0,), inputs=(), dtype=None):
        dtype = dtype or self.types.DT_FLOAT
        n = self.node(name, "Const", inputs, dtype=dtype)
        t = n.attr["value"].tensor
        t.dtype = dtype
        for d in dims:
            t.tensor_shape.dim.add().size = d
        (t.float_val if dtype == self.types.DT_FLOAT else t.int_val).extend(values)
        return n

    def identity(self, name, source, dtype=None):
        return self.node(name, "Identity", [source] if isinstance(source, str) else source,
                         T=dtype or self.types.DT_FLOAT)

    def write(self, path):
        path.write_bytes(self.graph.SerializeToString())
        return path


@pytest.fixture
def graph():
    return GraphMaker()


@pytest.fixture(scope="session")
def graph_maker():
    """GraphMaker itself, for a fixture of a wider scope that makes several graphs."""
    return GraphMaker


@pytest.fixture
def npuc(config, tmp_path, monkeypatch, capsys):
    """Runs the command line in this process, in tmp_path: (status, printed lines of both
    streams, in the order written)."""
    from npu_compiler import cli
    monkeypatch.chdir(tmp_path)

    def run(*args):
        monkeypatch.setattr(sys, "stderr", sys.stdout)
        status = cli.main([str(a) for a in args])
        return status, capsys.readouterr().out.splitlines()
    return run


def tool_module(name):
    """A script of tools/, imported as a module."""
    sys.path.insert(0, os.path.abspath(TOOLS))
    try:
        return importlib.import_module(name)
    finally:
        sys.path.pop(0)


@pytest.fixture(scope="session")
def fuzz_models():
    """The model fuzzer of tools/."""
    return tool_module("fuzz_models")


@pytest.fixture(scope="session")
def fuzz_operators():
    """The operator fuzzer of tools/."""
    return tool_module("fuzz_operators")
