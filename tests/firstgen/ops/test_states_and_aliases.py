"""Aliases between operators, execution states, command levels and the extra registries."""
import pytest


def test_register_and_deregister(make):
    a, b, c = make("A", "B", "C")
    a.reference_register(b)
    a.reference_register(b)
    assert b.ops_ref_self == [a, a] and a.ref_op is b
    a.reference_register(c)
    assert c.ops_ref_self == [a] and b.ops_ref_self == [a, a] and a.ref_op is c
    a.reference_deregister(b)
    assert b.ops_ref_self == [a] and a.ref_op is None
    a._ref_op = c
    with pytest.raises(ValueError):
        b.reference_deregister(c)
    assert a.ref_op is c and c.ops_ref_self == [a]


def test_replace_ref_target_takes_a_new_list(make):
    x, n, r1, r2, s = make("X", "N", "R1", "R2", "S")
    r1.reference_register(x)
    r2.reference_register(x)
    s.reference_register(n)
    n.replace_ref_target_op(x)
    assert n.ops_ref_self == [r1, r2] and x.ops_ref_self == []
    assert r1.ref_op is n and r2.ref_op is n and s.ref_op is n
    x.ops_ref_self.append(s)
    assert n.ops_ref_self == [r1, r2]


@pytest.mark.parametrize("states, expected", [
    ([], "exe"),
    (["exe", "wait_exe", "no_exe"], "wait_exe"),
    (["no_exe", "wait_exe"], "no_exe"),
    (["exe", "unknown"], "unknown"),
    (["unknown", "no_exe"], "unknown"),
    (["exe", "exe"], "exe"),
])
def test_set_exe_info(make, link, states, expected):
    op = make("OP")
    op.exe_info = "no_exe"
    for i, state in enumerate(states):
        producer = make("I%d" % i)
        producer.exe_info = state
        link(producer, op)
    assert op.set_exe_info() is (expected != "unknown")
    assert op.exe_info == expected


def test_input_queries(make, link):
    op, a, b = make("OP", "A", "B")
    assert not op._input_op_no_exe() and op._input_op_shape_prepared() and op.input_content_prepared([])
    link(a, op)
    link(b, op)
    a._shape = [1, 2]
    b.exe_info = "no_exe"
    a._update_prepared_info()
    assert op._input_op_no_exe() and not op._input_op_shape_prepared()
    assert op.input_content_prepared([a]) and not op.input_content_prepared([a, b])


@pytest.mark.parametrize("type_, prepared, io_type, consumer_prepared, level", [
    ("Switch", False, "", True, "WRITE_OP_DATA_AND_CMD"),
    ("TensorArrayV3", True, "", True, "WRITE_OP_DATA_AND_CMD"),
    ("Const", True, "", True, "WRITE_OP_INFO"),
    ("Const", True, "", False, "WRITE_OP_DATA"),
    ("Placeholder", True, "", True, "WRITE_OP_DATA"),
    ("Const", True, "out", True, "WRITE_OP_DATA"),
    ("Const", True, "fake_out", None, "WRITE_OP_DATA"),
    ("Const", True, "in", True, "WRITE_OP_INFO"),
    ("Const", True, "", None, "WRITE_OP_INFO"),
    ("Add", False, "", True, "WRITE_OP_CMD"),
])
def test_analyze_cmd_level(make, link, type_, prepared, io_type, consumer_prepared, level):
    op = make("OP")
    op._type, op._io_type, op._content_prepared = type_, io_type, prepared
    if consumer_prepared is not None:
        consumer = make("C")
        consumer._content_prepared = consumer_prepared
        link(op, consumer)
    op.analyze_cmd_level()
    assert op.cmd_level == level


def test_cmd_level_reaches_consumers_through_aliases(make, link):
    x, r, c = make("X", "R", "C")
    x._content_prepared = r._content_prepared = True
    link(x, r)
    link(r, c)
    r.reference_register(x)
    x.analyze_cmd_level()
    assert x.cmd_level == "WRITE_OP_DATA"
    c._content_prepared = True
    x.analyze_cmd_level()
    assert x.cmd_level == "WRITE_OP_INFO"


def test_alias_cycle_is_refused_naming_the_operators(make):
    a, b = make("A", "B")
    a._content_prepared = True
    a.ops_ref_self.append(b)
    b.ops_ref_self.append(a)
    with pytest.raises(AssertionError, match=r"^\[BUG\] .*A -> B -> A"):
        a.analyze_cmd_level()


@pytest.mark.parametrize("value", [None, True, False, 0, -3, 2.5, "SAME", b"NHWC", [1, 2, 2, 1], []])
def test_extra_attributes_keep_each_kind(make, value):
    """An extra attribute comes back as the kind it was given (a tuple of ints as a list)."""
    op = make("OP")
    op._extra_attr["k"] = value
    got = op.extra_attr("k")
    assert got == value and type(got) is type(value)
    op._extra_attr["t"] = (4, 5)
    assert op.extra_attr("t") == [4, 5] and list(op._extra_attr) == ["k", "t"]


def test_extra_attributes_refuse_what_they_cannot_hold(make):
    op = make("OP")
    op._extra_attr["kept"] = 1
    for wrong in ({"a": 1}, [1.5], [True], object()):
        with pytest.raises(TypeError, match="extra attribute"):
            op._extra_attr["bad"] = wrong
    with pytest.raises(TypeError, match="extra attribute"):
        op._extra_attr = {"new": 2, "bad": {}}        # refused whole: nothing changes
    with pytest.raises(TypeError, match="name must be a string"):
        op._extra_attr[3] = 1
    assert dict(op._extra_attr) == {"kept": 1} and op.extra_attr(3) is None
    op._extra_attr = {"new": 2}
    assert dict(op._extra_attr) == {"new": 2} and "kept" not in op._extra_attr


def test_extra_attr_and_func(make):
    op = make("OP")
    op._extra_attr["axis"] = 2
    assert op.extra_attr("axis") == 2 and op.extra_attr("keep") is None
    received = []

    def grow(arg):
        arg.append(len(received))
        received.append(arg)

    op._extra_func["grow"] = grow
    op.do_extra_func("grow")
    op.do_extra_func("grow")
    assert received == [[0], [1]] and received[0] is not received[1]
    given = [7]
    op.do_extra_func("grow", given)
    assert received[2] is given
    for wrong in ((1,), 3):
        with pytest.raises(AssertionError, match=r"^\[BUG\] do_extra_func type of second argument must be list$"):
            op.do_extra_func("grow", wrong)
    with pytest.raises(KeyError):
        op.do_extra_func("missing")
    assert len(received) == 3


@pytest.mark.parametrize("call, expected", [
    (lambda alias, seen: alias.extra_attr("k"), "host k"),
    (lambda alias, seen: alias.do_extra_func("f", seen) or seen, ["host f"]),
])
def test_an_alias_reaches_the_host_override_of_its_target(ops, make, call, expected):
    class Target(ops.OpsBase):
        def extra_attr(self, name):
            return "host " + name

        def do_extra_func(self, func_name, arg=None):
            arg.append("host " + func_name)

    target = make("T", cls=Target)
    alias = make("R", cls=ops.OpsReshape)
    alias.reference_register(target)
    alias._use_ref = True
    assert call(alias, []) == expected


def test_prepared_content_is_read_as_an_alias_shows_it(ops, make, link):
    """An alias that reads through a prepared operator counts as prepared, for the command
    level of its producer and for the input test; an object that is no operator is refused."""
    x, shown, alias = make("X", "S")[0], make("S2"), make("A", cls=ops.OpsReshape)
    x._content_prepared = shown._content_prepared = True
    link(x, alias)
    alias.reference_register(shown)
    alias._use_ref = True
    assert not alias._content_prepared
    x.analyze_cmd_level()
    assert x.cmd_level == "WRITE_OP_INFO" and x.input_content_prepared([alias])
    alias._use_ref = False
    x.analyze_cmd_level()
    assert x.cmd_level == "WRITE_OP_DATA" and not x.input_content_prepared([alias])
    with pytest.raises(TypeError, match=r"^a first-generation operator is expected, not 'object'$"):
        x.input_content_prepared([x, object()])
