"""The compile's account of the attributes of the TensorFlow types it compiles, as
TensorFlow's own op registry defines them, type attributes included: every attribute of
each type's signature is restricted (refused in values its operator does not compute, a
list entry by entry), read in full, the data's element type, or of no effect on the
result."""
from npu_compiler.v120 import graphdef_driver


def test_every_attribute_of_every_compiled_type_is_accounted_for():
    from tensorflow.python.framework import op_def_registry
    from npu_compiler.v150.graphdef_layers import OpsFactory
    uses = {(t, a): use for t, a, use in graphdef_driver.ATTRIBUTE_USES}
    assert set(uses.values()) == {"restricted", "read", "element type", "no effect"}
    types = [t for t, entry in OpsFactory.OPS_MAP.items() if entry["is_tf_op"]]
    missing = [(t, a.name) for t in types for a in op_def_registry.get(t).attr if (t, a.name) not in uses]
    assert missing == []
    # and the account names no attribute a type does not have
    stray = [(t, a) for t, a in uses if a not in {x.name for x in op_def_registry.get(t).attr}]
    assert stray == []
    # an element type is a type attribute, and every window list is judged entry by entry
    kinds = {(t, a.name): a.type for t in types for a in op_def_registry.get(t).attr}
    assert [k for k, use in uses.items() if use == "element type" and kinds[k] != "type"] == []
    windows = [k for k in kinds if k[1] in ("strides", "ksize", "dilations")]
    assert [k for k in windows if uses[k] != "restricted"] == []
