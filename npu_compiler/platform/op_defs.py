"""Stands in for TensorFlow's operation registry (op_def_registry.get) where the input check reads operation signatures.

The signatures (OpDefs: inputs, outputs, attributes with their defaults and allowed values)
of every operation type the compiler's operation factories build are shipped with the
package in "op_defs.pb", an OpList of graphdef_proto's classes written from TensorFlow's
registry by tools/write_op_defs.py (descriptions left out). A type the file lacks (a
factory of a host's own) is asked of TensorFlow's registry, which imports TensorFlow.
"""

import pathlib

from npu_compiler.platform import graphdef_proto

TABLE = pathlib.Path(__file__).with_name("op_defs.pb")

_table = {}


def _shipped():
    if not _table:
        ops = graphdef_proto.OpList.FromString(TABLE.read_bytes()).op
        _table.update((op.name, op) for op in ops)
    return _table


def op_def(op_type):
    """The OpDef of `op_type` (graphdef_proto's class), or None for a type TensorFlow does
    not register."""
    found = _shipped().get(op_type)
    if found is not None:
        return found
    from npu_compiler.lean_import import tensorflow_for
    tensorflow_for("the signature of operation type %s" % op_type)
    from tensorflow.python.framework import op_def_registry
    registered = op_def_registry.get(op_type)
    if registered is None:
        return None
    found = graphdef_proto.OpDef.FromString(registered.SerializeToString())
    _table[op_type] = found
    return found
