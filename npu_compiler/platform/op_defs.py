"""Stands in for TensorFlow's operation registry (op_def_registry.get) where the input check reads operation signatures.

The signatures (OpDefs: inputs, outputs, attributes with their defaults and allowed values)
of every operation type the compiler's operation factories build, and of those the load
checks before it drops them (LOAD_TYPES), are shipped with the package in "op_defs.pb", an OpList written from TensorFlow's registry by
tools/write_op_defs.py (descriptions left out). The input check reads the file in C++
(the graph driver's `node_reading`); a type the file lacks (a factory of a host's own) is
asked of TensorFlow's registry (`registered_op_def`), which imports TensorFlow. `op_def`
gives a signature as a message of graphdef_proto's classes, for the tools and tests.
"""

import pathlib

TABLE = pathlib.Path(__file__).with_name("op_defs.pb")

# Types no factory builds whose signature the load reads: the IdentityN nodes TensorFlow 2
# writes (Keras's swish activations) are checked against it before they are dropped.
LOAD_TYPES = ("IdentityN",)

_table = {}


def _shipped():
    if not _table:
        from npu_compiler.platform import graphdef_proto
        ops = graphdef_proto.OpList.FromString(TABLE.read_bytes()).op
        _table.update((op.name, op) for op in ops)
    return _table


def registered_op_def(op_type):
    """The serialized OpDef TensorFlow's registry holds for `op_type`, or None for a type
    TensorFlow does not register."""
    from npu_compiler.lean_import import tensorflow_for
    tensorflow_for("the signature of operation type %s" % op_type)
    from tensorflow.python.framework import op_def_registry
    registered = op_def_registry.get(op_type)
    return None if registered is None else registered.SerializeToString()


def op_def(op_type):
    """The OpDef of `op_type` (graphdef_proto's class), or None for a type TensorFlow does
    not register."""
    found = _shipped().get(op_type)
    if found is not None:
        return found
    registered = registered_op_def(op_type)
    if registered is None:
        return None
    from npu_compiler.platform import graphdef_proto
    found = graphdef_proto.OpDef.FromString(registered)
    _table[op_type] = found
    return found
