"""The host's cycle collector sees the host objects an operator's value fields hold, for
every front end: an operator whose value refers back to it is collected, and each
reference a field holds is shown once (a reference shown more often than it is held would
let the collector take a live object for garbage)."""
import gc
import sys
import weakref

import numpy as np
import pytest


class Holder:
    """A host object without numbers: a value field keeps it as it is."""


class Numbers(list):
    """Numbers that can refer to their operator: a field keeps their buffer beside the object."""


def tensorflow():
    import npu_compiler.v150.graphdef_layers as gl
    return gl.OpsBase("n", {}, None)


def pytorch():
    import npu_compiler.v150.torch_layers as tl
    from npu_compiler.v120.reference_tracker import ReferenceTracker
    return tl.Operation("Relu", "n", [], {}, ReferenceTracker())


def first_generation():
    import npu_compiler.d100.ops as ops
    return ops.OpsBase("n", {})


FRONT_ENDS = {"TensorFlow": tensorflow, "PyTorch": pytorch, "first generation": first_generation}


# The value that refers back to its operator, and a sentinel only the value holds: an
# object the collector does not track, so its weak reference dies when the value is
# freed, not when the collector finds the value unreachable (it clears the weak
# references of what it finds before it tries to free it). A tuple has no clear of its
# own: the collector can break its cycle only at the operator, whose clear must let it go.
def back_tuple(op, sentinel):
    return (op, sentinel)


def back_numbers(op, sentinel):
    value = Numbers([1.0, 2.0, 3.0])
    value.op, value.sentinel = op, sentinel
    return value


# Each case: the front end, the field assigned, and the value referring back.
CASES = [
    ("TensorFlow", "_value", back_tuple),
    ("TensorFlow", "value", back_numbers),
    ("TensorFlow", "_hard_value", back_tuple),
    ("TensorFlow", "hard_value", back_numbers),
    ("TensorFlow", "ro_value", back_tuple),
    ("TensorFlow", "ro_hard_value", back_numbers),
    ("PyTorch", "_value", back_tuple),
    ("PyTorch", "value", back_numbers),
    ("PyTorch", "_hard_value", back_tuple),
    ("PyTorch", "hard_value", back_numbers),
    ("PyTorch", "ro_value", back_tuple),
    ("PyTorch", "ro_hard_value", back_numbers),
    ("first generation", "_value", back_tuple),
    ("first generation", "_hard_value", back_tuple),
    ("first generation", "hard_value", back_tuple),
]


@pytest.mark.parametrize("front_end, field, back", CASES,
                         ids=[f"{c[0]} {c[1]} {c[2].__name__}" for c in CASES])
def test_an_operator_whose_value_refers_back_to_it_is_collected(front_end, field, back):
    op = FRONT_ENDS[front_end]()
    sentinel = np.zeros(1)
    value = back(op, sentinel)
    setattr(op, field, value)
    assert getattr(op, field) is value  # the field holds the object itself: a cycle
    assert not gc.is_tracked(sentinel)
    freed = weakref.ref(sentinel)
    del op, value, sentinel
    gc.collect()
    assert freed() is None


# Each case: the fields one object is assigned to, one after another, on one operator, the
# object, and how many references the operator then holds. A field copied from another
# shares its reference (a new value's fp16 codes wait on it in a second field); each
# assignment makes one of its own.
SHARING = [
    ("TensorFlow", ["value"], Numbers, 1),
    ("TensorFlow", ["value", "value"], Numbers, 1),  # the second replaces the first
    ("TensorFlow", ["_value", "ro_value"], Holder, 2),
    ("TensorFlow", ["value", "_hard_value", "ro_hard_value"], Numbers, 3),
    ("PyTorch", ["value"], Numbers, 1),
    ("PyTorch", ["value", "ro_value"], Numbers, 2),
    ("first generation", ["_value", "_hard_value"], Holder, 2),
]


@pytest.mark.parametrize("front_end, fields, kind, references", SHARING,
                         ids=[f"{c[0]} {'+'.join(c[1])}" for c in SHARING])
def test_each_reference_the_value_fields_hold_is_shown_once(front_end, fields, kind, references):
    op = FRONT_ENDS[front_end]()
    value = kind([1.0, 2.0]) if kind is Numbers else kind()
    before = sys.getrefcount(value)
    for field in fields:
        setattr(op, field, value)
    assert sys.getrefcount(value) - before == references
    assert gc.get_referents(op).count(value) == references
    sentinel = np.zeros(1)
    value.op, value.sentinel = op, sentinel  # and the cycle is freed: every reference is accounted for
    freed = weakref.ref(sentinel)
    del op, value, sentinel
    gc.collect()
    assert freed() is None
