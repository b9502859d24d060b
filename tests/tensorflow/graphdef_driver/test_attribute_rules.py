"""The compile's account of the attributes of the TensorFlow types it compiles: every
attribute of each type's signature but its element types is restricted (refused in values
its operator does not compute), read in full, or of no effect on the result."""
from npu_compiler.v120 import graphdef_driver


def test_every_attribute_of_every_compiled_type_is_accounted_for():
    from tensorflow.python.framework import op_def_registry
    from npu_compiler.v150.graphdef_layers import OpsFactory
    uses = {(t, a): use for t, a, use in graphdef_driver.ATTRIBUTE_USES}
    assert set(uses.values()) == {"restricted", "read", "no effect"}
    types = [t for t, entry in OpsFactory.OPS_MAP.items() if entry["is_tf_op"]]
    missing = [(t, a.name) for t in types for a in op_def_registry.get(t).attr
               if a.type not in ("type", "list(type)") and (t, a.name) not in uses]
    assert missing == []
    # and the account names no attribute a type does not have
    stray = [(t, a) for t, a in uses if a not in {x.name for x in op_def_registry.get(t).attr}]
    assert stray == []
