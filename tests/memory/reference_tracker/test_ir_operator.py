"""The IR operator class the reference tracker module registers, and the alias targets
the tracker keeps on IR operators (what their fields forward to)."""
import pytest

from npu_compiler.v120.reference_tracker import Operator, RefMode, ReferenceTracker


def test_registering_module_imports_no_framework(python):
    result = python(
        "import sys\n"
        "import npu_compiler.v120.reference_tracker as rt\n"
        "assert isinstance(rt.Operator, type)\n"
        "print(sorted(m for m in ('tensorflow', 'torch', 'keras') if m in sys.modules))\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


def test_a_plain_ir_operator_built_by_the_host():
    op = Operator("plain")
    assert (op.name, op.uid, op.type, op.io_type, op.shape, op.size) == ("plain", 0, "", "", None, 0)
    with pytest.raises(TypeError):
        Operator()


@pytest.fixture
def gl():
    from npu_compiler.v150 import graphdef_layers
    return graphdef_layers


def ir_view(op, prop):
    """A property as the IR class reads it, whatever the front end's class makes of it."""
    return getattr(Operator, prop).__get__(op)


def test_front_end_operators_are_ir_operators(gl):
    tracker = ReferenceTracker()
    target = gl.OpsBase("target", {}, tracker)
    target._shape, target.io_type = [2, 3], "in"
    target.value = [1.0] * 6
    alias = gl.OpsBase("alias", {}, tracker)
    alias._shape = [6]
    tracker.add_op(alias, target)
    alias.ref_mode = RefMode.ValueRef
    assert issubclass(gl.OpsBase, Operator) and issubclass(gl.OpsConv2D, Operator)
    assert isinstance(alias, Operator)
    assert [ir_view(alias, p) for p in ("name", "uid", "io_type", "shape", "size")] == [
        "alias", alias.uid, "in", [6], 12]


@pytest.mark.parametrize("replaced, reads_from", [("target", "fused"), ("alias", "target")])
def test_replace_op_moves_alias_targets(gl, replaced, reads_from):
    """A fused operator that replaces the target is read by the alias; one that replaces
    the alias forwards to the alias's target in its place, and the old alias no longer does."""
    tracker = ReferenceTracker()
    ops = {name: gl.OpsBase(name, {}, tracker) for name in ("target", "alias", "fused")}
    for name, op in ops.items():
        op._shape = [2]
        op.value = [float(len(name)), 0.0]
    tracker.add_op(ops["alias"], ops["target"])
    ops["alias"].ref_mode = RefMode.ValueRef
    if replaced == "alias":
        ops["fused"].ref_mode = RefMode.ValueRef
    tracker.replace_op(ops["fused"], ops[replaced])
    reader = ops["fused"] if replaced == "alias" else ops["alias"]
    assert reader.value is ops[reads_from]._value
    if replaced == "alias":
        with pytest.raises(AttributeError, match="names no target"):
            ops["alias"].value
