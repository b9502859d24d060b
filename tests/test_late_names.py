"""The modules' names bound when first read: a name a module serves is bound on first
lookup, any other raises the host's AttributeError, and lookups that miss (hasattr,
getattr with a default) answer as for any module."""
import importlib

import pytest

# (module, a name it binds when first read, the object that name stands for)
SERVED = [
    ("npu_compiler.v120.graphdef_driver", "OpsFactory", ("npu_compiler.v150.graphdef_layers", "OpsFactory")),
    ("npu_compiler.v120.graphdef_driver", "RefMode", ("npu_compiler.v120.reference_tracker", "RefMode")),
    ("npu_compiler.d180.compile_driver", "GraphEdit", ("npu_compiler.d180.graph_edit", "GraphEdit")),
    ("npu_compiler.v150.graphdef_layers", "flops_pool", ("npu_compiler.v150.flop_count", "flops_pool")),
    ("npu_compiler.d180.pack", "yaml", ("yaml", None)),
    # six's helpers, which no step of a compile calls
    ("npu_compiler.v120.graphdef_driver", "b", ("six", "b")),
    ("npu_compiler.d180.compile_driver", "b", ("six", "b")),
    ("npu_compiler.v150.graphdef_layers", "u", ("six", "u")),
    ("npu_compiler.v150.graphdef_layers", "reduce", ("six.moves", "reduce")),
    ("npu_compiler.d180.pack", "b", ("six", "b")),
]


@pytest.mark.parametrize("module, name, source", SERVED)
def test_a_served_name_is_bound_on_first_lookup(module, name, source):
    m = importlib.import_module(module)
    value = getattr(m, name)
    origin = importlib.import_module(source[0])
    assert value is (getattr(origin, source[1]) if source[1] else origin)
    assert vars(m)[name] is value
    assert hasattr(m, name)


@pytest.mark.parametrize("module", sorted({s[0] for s in SERVED} | {"npu_compiler.d100.ops"}))
@pytest.mark.parametrize("name", ["not_a_name", "__wrapped__", "OpsFactor"])
def test_a_name_not_served_is_the_hosts_attribute_error(module, name):
    m = importlib.import_module(module)
    with pytest.raises(AttributeError) as raised:
        getattr(m, name)
    assert str(raised.value) == "module '%s' has no attribute '%s'" % (module, name)
    assert not hasattr(m, name)
    sentinel = object()
    assert getattr(m, name, sentinel) is sentinel
    assert name not in vars(m)


def test_the_hook_itself_answers_as_the_lookup_does():
    m = importlib.import_module("npu_compiler.v120.graphdef_driver")
    assert m.__getattr__("VXOpsGraph") is importlib.import_module("npu_compiler.v120.graphdef_builder").VXOpsGraph
    with pytest.raises(AttributeError, match="has no attribute 'nothing'"):
        m.__getattr__("nothing")
    with pytest.raises(TypeError):
        m.__getattr__(7)
