"""The reductions: keep_dims, their shapes over the axes a constant names, numpy's values of
known inputs, the refusals of axis lists that name nothing or a dimension twice, and Prod,
computed while compiling only."""
import numpy as np
import pytest

from op_builders import const, data_input, placed, settle


@pytest.fixture
def tf():
    import tensorflow as module
    return module


TYPES = {"Sum": "OpsSum", "Mean": "OpsMean", "Max": "OpsMax", "Min": "OpsMin", "All": "OpsAll", "Any": "OpsAny",
         "Prod": "OpsProd"}


def reduction(ops, tf, type_, data, axes, keep_dims=None, name="r"):
    attrs = {} if keep_dims is None else {"keep_dims": tf.compat.v1.AttrValue(b=keep_dims)}
    return placed(ops, getattr(ops, TYPES[type_]), name, data, const(ops, tf, name + "/axes", axes, "int32"),
                  attrs=attrs)


def test_the_classes_and_keep_dims(ops, tf, settings, capsys):
    rows = {"Sum": (42, "cpu", False), "Mean": (72, "npu", False), "Max": (85, "npu", False),
            "Min": (86, "npu", False), "All": (98, "npu", False), "Any": (99, "npu", False), "Prod": (82, "cpu", True)}
    for type_, (type_id, device, resident) in rows.items():
        for keep in (True, False):
            op = getattr(ops, TYPES[type_])("r", {"keep_dims": tf.compat.v1.AttrValue(b=keep)})
            assert (op.type, op._type_id, op.device, op.resident_mem, op._input_num, op._keep_dims) == \
                (type_, type_id, device, resident, 2, keep)
            assert isinstance(op, ops.OpsReduce)
    assert capsys.readouterr().out == ""
    # a node without keep_dims prints nothing and drops the reduced dimensions
    op = reduction(ops, tf, "Mean", data_input(ops, "x", [2, 3]), [1])
    assert op._keep_dims is None and capsys.readouterr().out == ""
    assert op.gen_shape() and op.shape == [2]
    # an attribute of another kind has no boolean set
    assert ops.OpsSum("r", {"keep_dims": tf.compat.v1.AttrValue(i=1)})._keep_dims is False
    assert ops.OpsSum("r", {"keep_dims": 1})._keep_dims is False
    assert ops.OpsFactory.get_op_by_type("Mean") is ops.OpsMean


@pytest.mark.parametrize("shape, axes, keep, expected", [
    ([2, 3, 4], [1], True, [2, 1, 4]),
    ([2, 3, 4], [1], None, [2, 4]),
    ([4, 6], [0, 1], False, []),
    ([2, 3, 4], [-1], False, [2, 3]),
    ([2, 3, 4], [0, -1], False, [3]),
    ([2, 3, 4], [-1, -2], True, [2, 1, 1]),
    ([2, 3, 4], [2, 0], False, [3]),
    ([2, 3, 4], 1, False, [2, 4]),  # a single axis, not a list
])
def test_shapes_over_the_axes(ops, tf, settings, shape, axes, keep, expected):
    op = settle(reduction(ops, tf, "Sum", data_input(ops, "x", shape), axes, keep))
    assert op.shape == expected and op.size == max(1, int(np.prod(expected))) * 2


@pytest.mark.parametrize("type_", ["Sum", "Mean", "Max", "Min", "Prod"])
@pytest.mark.parametrize("axes", [[1], [0, 2], [-1], [0, 1, 2], 2])
def test_known_values_are_numpys(ops, tf, settings, type_, axes):
    data = np.random.RandomState(5).uniform(-2, 2, (3, 4, 5)).astype(np.float32)
    op = settle(reduction(ops, tf, type_, const(ops, tf, "x", data), axes))
    fn = {"Sum": np.sum, "Mean": np.mean, "Max": np.max, "Min": np.min, "Prod": np.prod}[type_]
    want = fn(data, axis=tuple(axes) if isinstance(axes, list) else axes).ravel()
    # a plain list of numbers, numpy's float32 results as Python floats
    assert type(op.value) is list and type(op._value) is list and op._value == op.value
    assert all(type(v) is float for v in op.value)
    np.testing.assert_allclose(op.value, want, rtol=1e-5)
    assert op.content_prepared


def test_known_values_of_flags_and_whole_numbers(ops, tf, settings):
    flags = const(ops, tf, "f", [[False, True], [False, False]], "bool")
    values = {"any": ("Any", flags, [1]), "all": ("All", flags, [1]),
              "s": ("Sum", const(ops, tf, "w", [[1, 2], [3, 4]], "int32"), [0, 1]),
              "m2": ("Mean", const(ops, tf, "m", [[1., 2.], [3., 4.]]), [0])}
    got = {name: settle(reduction(ops, tf, type_, data, axes, name=name)).value
           for name, (type_, data, axes) in values.items()}
    assert got == {"any": [True, False], "all": [False, False], "s": [10], "m2": [2.0, 3.0]}
    assert all(type(v) is list and all(type(x) in (bool, int, float) for x in v) for v in got.values())


def test_refusals_name_the_node(ops, tf, settings):
    x = data_input(ops, "x", [2, 3, 4])
    for axes, message in [([], r"^\[ERROR\] head/sum Reduce has an empty axis list"),
                          ([1, -2], r"^\[ERROR\] head/sum Reduce axis -2 names dimension 1 again \(axes \[1, -2\]\)"),
                          ([0, 0], r"^\[ERROR\] head/sum Reduce axis 0 names dimension 0 again"),
                          ([3], r"^\[ERROR\] head/sum Reduce axis 3 is out of range for data of rank 3$")]:
        op = reduction(ops, tf, "Sum", x, axes, name="head/sum")
        with pytest.raises(AssertionError, match=message):
            op.gen_shape()
        assert op.shape is None
    run_time_axes = placed(ops, ops.OpsMean, "m", x, data_input(ops, "a", [1]), attrs={})
    with pytest.raises(AssertionError, match=r"^\[ERROR\] m Reduce input_ops\[1\] error!: its axes 'a' are computed when the model "
                                             r"runs, not known when it compiles$"):
        run_time_axes.gen_shape()
    lone = placed(ops, ops.OpsMean, "one", x, attrs={})
    with pytest.raises(AssertionError, match=r"^\[ERROR\] one Reduce input_ops error: 1 input \(\S+\), where Reduce "
                                             r"reads 2 inputs$"):
        lone.gen_shape()
    prod = settle(reduction(ops, tf, "Prod", x, [1], name="p"))
    for append in (True, False):
        with pytest.raises(AssertionError, match=r"^\[ERROR\] p Prod of run-time data: its input '\S+' is computed when "
                                                 r"the model runs, not known when it compiles, and the NPU has no "
                                                 r"product reduction \(it reduces by Sum, Mean, Max, Min, All and Any "
                                                 r"alone\)$"):
            prod._calc_common_addr(append)
    # no shape yet: retried later; an input not executed: nothing to do
    pending = reduction(ops, tf, "Sum", ops.OpsBase("later", {}), [0], name="q")
    assert pending.gen_shape() is False and pending.shape is None
