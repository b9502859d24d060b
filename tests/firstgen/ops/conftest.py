import importlib.util
import os
import sys

import pytest


def _load_builders():
    # the family tests share these builders; tests import by file (importlib mode), so the
    # module is registered under its own name once
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "op_builders.py")
    found = importlib.util.spec_from_file_location("op_builders", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    sys.modules.setdefault("op_builders", module)


_load_builders()


@pytest.fixture
def make(ops):
    """make("A", "B", ...): placed OpsBase operators of those names, in that order."""
    def build(*names, cls=None):
        made = []
        for name in names:
            op = (cls or ops.OpsBase)(name, {})
            op.gen_op_id()
            made.append(op)
        return made[0] if len(made) == 1 else made
    return build


@pytest.fixture
def link():
    """link(producer, consumer): a graph edge, listed on both sides."""
    def connect(producer, consumer):
        producer.output_ops.append(consumer)
        consumer.input_ops.append(producer)
    return connect


@pytest.fixture
def settings(ops, monkeypatch):
    """16-bit data, no NRE, the current space method, and a memory plan of its own."""
    monkeypatch.setattr(ops.Config, "FLOAT_SIZE", 2)
    monkeypatch.setattr(ops.Config, "NRE", False)
    monkeypatch.setattr(ops.Config, "LEGACY_SPACE_METHOD", False, raising=False)
    ops.MemoryPlanner.reset()
    yield ops.Config
    ops.MemoryPlanner.reset()
