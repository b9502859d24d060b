"""A small reference tracker for tests run where the reference_tracker module is not built.

It follows the tracker's documented contract (chains nearest first, the shape walk
stopping at ValueRef/OptiValueRef, the value walk at OptiValueRef); when the real
module is importable it is used instead and this file installs nothing.
"""

import enum
import sys
import types

MODULE = "npu_compiler.v120.reference_tracker"


class RefMode(enum.Enum):
    NoRef = 0
    ShapeValueRef = 1
    ValueRef = 2
    OptiValueRef = 3


class ReferenceTracker:
    def __init__(self):
        self.ref_ops = {}

    def add_op(self, op, input_op):
        self.ref_ops[op] = [input_op] + list(self.ref_ops.get(input_op, []))

    def get_target_op(self, op):
        chain = self.ref_ops.get(op)
        return chain[-1] if chain else None

    def _first_in_modes(self, op, modes):
        chain = self.ref_ops.get(op)
        if chain is None:
            return None
        for entry in chain:
            if entry.ref_mode in modes:
                return entry
        return chain[0]

    def get_target_shape_op(self, op):
        return self._first_in_modes(op, (RefMode.ValueRef, RefMode.OptiValueRef))

    def _get_target_attribute_op(self, op):
        return self._first_in_modes(op, (RefMode.OptiValueRef,))

    get_target_value_op = _get_target_attribute_op
    get_target_size_op = _get_target_attribute_op
    get_target_addr_op = _get_target_attribute_op


def install():
    """Makes the reference tracker importable; returns the module that serves it."""
    try:
        import npu_compiler.v120.reference_tracker as real
        return real
    except ImportError:
        pass
    module = types.ModuleType(MODULE)
    module.RefMode = RefMode
    module.ReferenceTracker = ReferenceTracker
    sys.modules[MODULE] = module
    return module
