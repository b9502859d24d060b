import importlib

import pytest

from npu_compiler._modules import GENERATIONS, target_of

MODULES = ["numeric_support", "optype_table", "graph_edit", "firmware_registry", "native_cmdlib", "config", "scale_calib"]


@pytest.mark.parametrize("name", MODULES)
def test_every_generation_serves_the_one_module(name):
    modules = [importlib.import_module("npu_compiler.%s.%s" % (gen, name)) for gen in GENERATIONS]
    assert all(m is modules[0] for m in modules)
    # the delivered module keeps its own name and __spec__ whichever name imported it first
    assert modules[0].__spec__.name == modules[0].__name__


def test_the_config_object_is_shared():
    from npu_compiler.d100.config import Config as a
    from npu_compiler.v150.config import Config as b
    assert a is b


@pytest.mark.parametrize("fullname, target", [
    ("npu_compiler.d180.ops", "npu_compiler.v150.graphdef_layers"),
    ("npu_compiler.d180.graph_builder", "npu_compiler.v120.graphdef_builder"),
    ("npu_compiler.d100.ops", None),
    ("npu_compiler.d100.graph_builder", None),
    ("npu_compiler.d100.memory_planner", "npu_compiler.d100.address_manager"),
    ("npu_compiler.v150.memory_planner", "npu_compiler.v122.memory_planner"),
    ("npu_compiler.v120.instr_gen", "npu_compiler.d180.instr_gen"),
    ("npu_compiler.d180.instr_gen", None),
    ("npu_compiler.d180.no_such_module", None),
    ("npu_compiler.platform.config", None),
])
def test_alias_targets(fullname, target):
    assert target_of(fullname) == target


def test_package_version():
    import npu_compiler
    assert isinstance(npu_compiler.VERSION, str) and npu_compiler.VERSION
