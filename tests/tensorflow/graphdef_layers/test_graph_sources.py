import pytest


def const(gl, tf, tracker, name, value):
    with tf.Graph().as_default() as graph:
        tf.constant(value, name=name)
    op = gl.OpsConst(name, graph.as_graph_def().node[0].attr, tracker)
    return op


def test_identity_aliases_a_constant(gl, tf, tracker, RefMode):
    c = const(gl, tf, tracker, "c", [1.0, 2.0])
    ident = gl.OpsIdentity("i", {}, tracker)
    assert (ident.type, ident.device, ident.input_num) == ("Identity", "skip", 1)
    ident.input_ops = [c]
    assert ident.gen_shape() is True  # a constant has its shape from construction on
    assert (ident.ref_mode, ident.ref_addr_offset) == (RefMode.ShapeValueRef, 0)
    assert (ident.shape, ident.value, ident.size) == ([2], [1.0, 2.0], 4)
    assert ident.is_content_prepared is False
    c.prepare_content()
    assert ident.is_content_prepared is True and ident._is_content_prepared is False
    assert ident.get_flops() == 0 and ident.get_weights_num() == 0 and ident.write_op_cmd() is None


def test_identity_waits_for_its_input(gl, tracker, RefMode):
    x = gl.OpsPlaceholder("x", {}, tracker)
    ident = gl.OpsIdentity("i", {}, tracker)
    ident.input_ops = [x]
    assert ident.gen_shape() is False and ident.ref_mode == RefMode.NoRef
    x.gen_shape([1, 2])
    assert ident.gen_shape() is True and ident.shape == [1, 2]


def test_identity_of_identity_reaches_the_root(gl, tracker):
    x = gl.OpsPlaceholder("x", {}, tracker)
    x.gen_shape([3])
    a, b = gl.OpsIdentity("a", {}, tracker), gl.OpsIdentity("b", {}, tracker)
    a.input_ops, b.input_ops = [x], [a]
    a.gen_shape()
    b.gen_shape()
    x.io_type = "in"
    assert tracker.get_target_op(b) is x and tracker.get_target_op(a) is x
    assert b.shape == [3] and b.io_type == "in" and b.size == 6


def test_identity_waits_for_a_control_input(gl, tracker):
    data, control = gl.OpsPlaceholder("d", {}, tracker), gl.OpsPlaceholder("c", {}, tracker)
    data.gen_shape([2])
    ident = gl.OpsIdentity("i", {}, tracker)
    ident.input_ops = [data, control]
    assert ident.gen_shape() is False
    control.gen_shape([5])
    assert ident.gen_shape() is True and ident.shape == [2]


def test_identity_without_input_is_refused(gl, tracker):
    with pytest.raises(AssertionError, match=r"^\[ERROR\] lonely has no input to alias$"):
        gl.OpsIdentity("lonely", {}, tracker).gen_shape()


def test_identity_needs_a_reference_tracker(gl, tracker):
    x = gl.OpsPlaceholder("x", {}, tracker)
    x.gen_shape([3])
    ident = gl.OpsIdentity("i", {}, object())
    ident.input_ops = [x]
    with pytest.raises(TypeError, match="a ReferenceTracker is expected, not 'object'"):
        ident.gen_shape()
