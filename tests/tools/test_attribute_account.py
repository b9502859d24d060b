"""The attribute account tools/attribute_account.py prints: every attribute of every
compiled type's OpDef has its values judged, none unaccounted, and the restricted values
carry the verdicts the compiler's rules give them."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))

import attribute_account  # noqa: E402


def test_every_value_of_every_attribute_has_a_verdict():
    rows = list(attribute_account.rows())
    verdicts = {r[3] for r in rows}
    assert "unaccounted" not in " ".join(verdicts)
    by = {(op, attr, value): verdict for op, attr, value, verdict in rows}
    assert by[("Conv2D", "data_format", '"NCHW"')] == "refused"
    assert by[("Conv2D", "padding", '"SAME"')] == "equal"
    assert by[("Div", "T", "int32")] == "refused at run time (equal while compiling)"
    assert by[("Div", "T", "half")] == "equal"
    assert by[("MaxPool", "ksize", "entries 0, 3 at another value")] == "refused"
    assert by[("Conv2D", "use_cudnn_on_gpu", "true")] == "no effect"
    # each attribute of the registry is there
    from tensorflow.python.framework import op_def_registry
    attrs = {(op, attr) for op, attr, _, _ in rows}
    assert {(op, a.name) for op in ("Conv2D", "MaxPool", "Mean") for a in op_def_registry.get(op).attr} <= attrs


def test_the_cpu_account_keeps_the_element_types_tensorflows_cpu_kernels_take():
    """With --cpu a type attribute's values are those of TensorFlow's CPU kernels: MaxPool's
    registry lets T be qint8, which only its GPU kernel takes; every value of every attribute
    of the types asked for stays judged, and nothing of another type is accounted."""
    from tensorflow.python.framework import kernels
    asked = ["MaxPool", "Div", "Conv2D"]
    rows = list(attribute_account.rows(asked, cpu=True))
    assert {r[0] for r in rows} == set(asked)
    by = {(op, attr, value): verdict for op, attr, value, verdict in rows}
    assert ("MaxPool", "T", "qint8") not in by and ("MaxPool", "T", "qint8") in {
        r[:3] for r in attribute_account.rows(["MaxPool"])}
    assert by[("MaxPool", "T", "int32")] == "refused at run time (equal while compiling)"
    assert by[("MaxPool", "ksize", "entries 0, 3 at another value")] == "refused"
    cpu = {attribute_account.DTYPES[t] for k in kernels.get_registered_kernels_for_op("Div").kernel
           if k.device_type == "CPU" for c in k.constraint if c.name == "T" for t in c.allowed_values.list.type}
    assert {v for op, attr, v, _ in rows if (op, attr) == ("Div", "T")} == cpu
