"""The host's cycle collector may run while the first instance of a new operator class is
being made (laying out its C++ parts for a class seen for the first time allocates a weak
reference): it must skip that half-made instance, for every front end's operator base."""
import pytest

CASES = {
    "first generation": ("import npu_compiler.d100.ops as m", "m.OpsBase", "('n', {})"),
    "TensorFlow": ("import npu_compiler.v150.graphdef_layers as m; "
                   "from npu_compiler.v120.reference_tracker import ReferenceTracker", "m.OpsBase",
                   "('n', {}, ReferenceTracker())"),
    "PyTorch": ("import npu_compiler.v150.torch_layers as m; "
                "from npu_compiler.v120.reference_tracker import ReferenceTracker", "m.Operation",
                "('Relu', 'n', [], {}, ReferenceTracker())"),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_a_collection_while_a_new_class_is_first_instantiated(python, case):
    imports, base, args = CASES[case]
    # A collection at every allocation of a tracked object, over fresh subclasses, each
    # linked into a cycle with the one before so that the collector has operators to visit.
    result = python(f"""
{imports}
import gc
gc.set_threshold(1)
made = []
for i in range(20):
    cls = type('Sub%d' % i, ({base},), {{}})
    op = cls{args}
    op.partner = made[-1] if made else None
    made.append(op)
    if made[0] is not op:
        made[0].partner = op
del made, op, cls
gc.set_threshold(700)
print(gc.collect() >= 0)
""")
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "True"
