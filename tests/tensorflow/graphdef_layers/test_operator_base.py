import pytest


@pytest.fixture
def op(gl, tracker):
    return gl.OpsBase("op", {}, tracker)


def test_new_operator_defaults(gl, op, RefMode):
    assert (op.shape, op.value, op.hard_value, op.size) == (None, None, None, 0)
    assert (op.io_type, op.is_content_prepared, op.is_resident, op.group_id) == ("", False, False, -1)
    assert (op.cmd_addr, op.data_addr, op.tmp_addr, op.ro_addr, op.mcu_struct_addr, op.mcu_type_id) == (-1,) * 6
    assert (op.tmp_size, op.cmd, op.cmd_type, op.ref_mode) == (0, [], [], RefMode.NoRef)
    assert vars(op) == {}  # every field is a member of the operator model
    assert (op._uid, op._name, op._attrs, op._type, op._device, op._io_type, op._extra_info, op._priv_attr) == (
        op.uid, "op", {}, "", "", "", "", [])
    assert (op.cmd_op, op._cmd_attrs, op._input_ops, op._output_ops, op._value, op._hard_value, op._shape) == (
        "", {}, [], [], None, None, None)
    assert (op._input_num, op._is_content_prepared, op._group_id, op._size, op._extra_attr, op._extra_func) == (
        0, False, -1, 0, {}, {})
    assert (op._is_resident, op._need_fw, op._weights_processed, op._weights_compress_info) == (False,) * 3 + (None,)
    assert (op.ref_addr_offset, op.ro_type, op.ro_size, op.ro_value, op.ro_hard_value) == (0, "", 0, None, None)


def test_members_the_drivers_use_on_every_operator(op):
    assert (op.format, op.bits, op.Q, op.inner_ops) == ("fp16", 16, None, [])
    assert (op.cache_size, op.act_table_size, op.act_table, op.act_table_addr) == (0, 0, [], -1)
    op.cache_size = 64
    op.acquire_cache_size()
    assert op.cache_size == 0
    op.bits = 8
    op.update_bits()
    assert op.bits == 8
    op.bits = 3
    op.update_bits()
    assert op.bits == 16
    with pytest.raises(NotImplementedError):
        op.profiler()



@pytest.mark.parametrize("field", ["inner_ops", "act_table", "_priv_attr"])
def test_list_fields_are_made_at_first_read_and_shared(gl, tracker, field):
    # Most operators never fill these lists; one that was never read holds none (each list
    # is an object the cycle collector scans), and once read it is one list the host edits.
    import gc
    op = gl.OpsIdentity("op", {}, tracker)
    assert not [r for r in gc.get_referents(op) if type(r) is list]
    made = getattr(op, field)
    made.append(7)
    assert getattr(op, field) is made and made == [7] and made in gc.get_referents(op)
    setattr(op, field, [1, 2])
    assert getattr(op, field) == [1, 2]
    if field == "_priv_attr":  # a C++ reader (the text form) sees the host's edit in place
        op._priv_attr.append(255)
        assert "attr: 0x1, 0x2, 0xff, " in str(op).split("\n")

def test_numbers_are_consecutive_across_classes(gl, tracker):
    a = gl.OpsConst.__new__(gl.OpsConst)  # not constructed: takes no number
    first = gl.OpsPlaceholder("a", {}, tracker)
    second = gl.OpsIdentity("b", {}, tracker)
    assert second.uid == first.uid + 1
    assert gl.OpsBase.UID == second.uid + 1
    assert "UID" not in vars(gl.OpsIdentity)
    del a


def test_a_class_builds_only_its_own_instances(gl, tracker):
    # A base's or a sibling's __init__ refuses an instance of another class before it
    # draws a number; a host subclass is built by its class's own.
    op = gl.OpsIdentity("op", {}, tracker)
    before = gl.OpsBase.UID
    # a sibling's takes no self of another class, as every method of its class; a base's
    # builds only its own class's objects
    for other, refusal in ((gl.OpsConst, "an object of class OpsConst is expected as self"),
                           (gl.OpsBase, "construct it through its own class")):
        with pytest.raises(TypeError, match=refusal):
            other.__init__(op, "again", {}, tracker)
    assert gl.OpsBase.UID == before and op.name == "op"
    host = type("HostIdentity", (gl.OpsIdentity,), {})("host", {}, tracker)
    assert host.uid == before and host.name == "host"


def test_value_sets_hardware_form_and_size(gl, op):
    op.value = [1.0, 2.0, 3.0]
    assert op.hard_value == gl.float32_to_float16([1.0, 2.0, 3.0]) and op.size == 6


@pytest.mark.parametrize("new_hard_value, size", [([], 6), (None, 6), ([1, 2, 3, 4], 8)])
def test_hard_value_sets_size_only_when_not_empty(op, new_hard_value, size):
    op.value = [1.0, 2.0, 3.0]
    op.hard_value = new_hard_value
    assert op.hard_value == new_hard_value and op.size == size


def test_value_ref_forwards_value_not_shape(gl, tracker, RefMode):
    target = gl.OpsBase("target", {}, tracker)
    target._shape = [2, 2]
    alias = gl.OpsBase("alias", {}, tracker)
    alias._shape = [4]
    tracker.add_op(alias, target)
    alias.ref_mode = RefMode.ValueRef
    target.value = [1.0, 2.0, 3.0, 4.0]
    assert target.size == 8 and len(target.hard_value) == 4
    assert (alias._value, alias._hard_value, alias._size) == (None, None, 0)
    # the values are the target's: the alias cannot write them
    with pytest.raises(AssertionError, match=r"^\[BUG\] alias is a view of target's values"):
        alias.value = [9.0, 9.0, 9.0, 9.0]
    assert target._value == [1.0, 2.0, 3.0, 4.0] and alias._value is None
    assert alias.value == [1.0, 2.0, 3.0, 4.0] and alias.size == 8
    assert alias.shape == [4]
    alias.size = 10
    assert target.size == 10


def test_opti_value_ref_keeps_value_shares_roles(gl, tracker, RefMode):
    target = gl.OpsBase("target", {}, tracker)
    target.io_type = "in"
    target._update_prepared_info()
    view = gl.OpsBase("view", {}, tracker)
    tracker.add_op(view, target)
    view.ref_mode = RefMode.OptiValueRef
    view._shape = [3]
    view.value = [5.0]
    assert view.value == [5.0] and view.size == 2 and target.value is None and view.shape == [3]
    assert (view.io_type, view.is_content_prepared, view.is_resident) == ("in", True, True)


def test_chain_reads_each_item_where_it_is_kept(gl, tracker, RefMode):
    c = gl.OpsBase("C", {}, tracker)
    c._shape, c.io_type = [6], "out"
    c.value = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    b = gl.OpsBase("B", {}, tracker)
    b._shape = [2, 3]
    tracker.add_op(b, c)
    b.ref_mode = RefMode.ValueRef
    a = gl.OpsBase("A", {}, tracker)
    tracker.add_op(a, b)
    a.ref_mode = RefMode.ShapeValueRef
    assert a.shape == [2, 3] and a.value == c.value and a.io_type == "out"
    a.io_type = "in"
    assert a._io_type == "in" and a.io_type == "out"


def test_unregistered_alias_fails_to_forward(op, RefMode):
    op.ref_mode = RefMode.ValueRef
    with pytest.raises(AttributeError):
        op.value


@pytest.mark.parametrize("prop", ["name", "attrs", "uid", "device", "input_num", "shape", "type", "need_fw",
                                  "is_content_prepared", "is_resident"])
def test_read_only_properties(op, prop):
    with pytest.raises(AttributeError):
        setattr(op, prop, 1)


def test_link_setters_take_the_operators_given(op):
    links = [op]
    op.input_ops = links
    links.append(op)  # the operator keeps its own links: a later change of the list is not seen
    assert op.input_ops == [op] and op._input_ops == [op]
    op.output_ops = (op, op)
    op.group_id = 3
    assert op.output_ops == [op, op] and op.group_id == 3
    with pytest.raises(TypeError, match="an operator is expected"):
        op.input_ops = [op, "x"]
    assert op.input_ops == [op]  # a refused assignment changes nothing


def test_do_extra_func_gets_a_new_list_each_call(op):
    seen = []

    def grow(arg):
        seen.append(arg)
        arg.append(len(seen))

    op._extra_func["grow"] = grow
    assert op.do_extra_func("grow") is None
    op.do_extra_func("grow")
    assert seen == [[1], [2]] and seen[0] is not seen[1]
    given = ["x"]
    op.do_extra_func("grow", given)
    assert seen[2] is given


def test_do_extra_func_refusals(op):
    op._extra_func["f"] = lambda arg: None
    with pytest.raises(AssertionError, match=r"^\[BUG\] do_extra_func type of second argument must be list$"):
        op.do_extra_func("f", ("a",))
    with pytest.raises(TypeError):
        op.do_extra_func("missing")


def test_small_helpers(gl, op, tracker):
    op._extra_attr["k"] = 5
    assert op.extra_attr("k") == 5 and op.extra_attr("none") is None
    first, second = op.remove_unused_ops(), op.remove_unused_ops()
    assert first == [] and first is not second
    assert op.acquire_mcu_struct_content() == ("", "")
    assert op.input_content_prepared([]) is True
    assert op._input_op_shape_prepared() is True
    shaped, unshaped = gl.OpsBase("s", {}, tracker), gl.OpsBase("u", {}, tracker)
    shaped._shape = [1]
    op.input_ops = [shaped, unshaped]
    assert op._input_op_shape_prepared() is False
    assert op.gen_shape() is True and op.shape is None
    for hook in ("prepare_content", "write_op_cmd", "update_weights", "acquire_tmp_size"):
        assert getattr(op, hook)() is None
    for hook in ("get_weights_num", "get_flops"):  # the compiler's fault, naming the class and the node
        with pytest.raises(NotImplementedError, match=r"^\[BUG\] the \S+ operator class defines no %s \(node %s\)$"
                           % (hook, op.name)):
            getattr(op, hook)()
    op._update_prepared_info()
    assert op.is_content_prepared and op.is_resident


def test_host_subclass_hooks_win(gl, tracker):
    calls = []

    class Probe(gl.OpsBase):
        def gen_shape(self):
            calls.append("gen_shape")
            return False

        def prepare_content(self):
            calls.append("prepare_content")

        def get_weights_num(self):
            return 7

        def get_flops(self):
            return 255

    probe = Probe("probe", {}, tracker)
    links = [probe]
    probe.input_ops = links
    probe.init([], [], None, 0)
    assert calls == ["gen_shape", "prepare_content"] and probe.input_ops == links
    text = str(probe)
    assert "weights_num:  0x7       " in text and "flops:  0xff      " in text
    assert probe.profiler() == 255
    probe.custom_field = "kept"
    assert probe.custom_field == "kept"


@pytest.mark.parametrize("answer", ["many", None, 2.5], ids=["text", "None", "float"])
def test_host_hook_answer_of_the_wrong_type_is_refused(gl, tracker, answer):
    # A C++ caller (the profiler, the operator's dump) gets the host override's answer as
    # its own type; one that does not convert fails there, never reads as a number.
    class Wrong(gl.OpsBase):
        def get_weights_num(self):
            return 0

        def get_flops(self):
            return answer

    op = Wrong("wrong", {}, tracker)
    with pytest.raises(RuntimeError, match="Unable to cast"):
        op.profiler()
    with pytest.raises(RuntimeError, match="Unable to cast"):
        str(op)


def test_compress_info_keeps_its_four_values(gl):
    info = gl.CompressInfo(1, 2, 3.5, 4.5)
    assert (info.mask_len, info.compress_len, info.scale_f16, info.bias_f16) == (1, 2, 3.5, 4.5)
    with pytest.raises(TypeError):
        gl.CompressInfo(1, 2, 3)


@pytest.mark.parametrize("host_subclass", [False, True], ids=["bound classes", "host subclasses"])
def test_linked_operators_holding_their_tracker_are_collected(gl, host_subclass):
    # The collector reaches the cycle only through what the operators hold in C++ (their
    # links, the tracker, the extra attributes), for the bound classes as for host classes
    # derived from them.
    import gc
    import weakref
    from npu_compiler.v120.reference_tracker import ReferenceTracker
    placeholder, identity = gl.OpsPlaceholder, gl.OpsIdentity
    if host_subclass:
        placeholder = type("HostPlaceholder", (gl.OpsPlaceholder,), {})
        identity = type("HostIdentity", (gl.OpsIdentity,), {})
    tracker = ReferenceTracker()
    a, b = placeholder("a", {}, tracker), identity("b", {}, tracker)
    a.gen_shape([2])
    a.output_ops, b.input_ops = [b], [a]
    b.gen_shape()  # the tracker now holds both; each holds the tracker
    b._extra_attr["self"] = b
    refs = [weakref.ref(a), weakref.ref(b), weakref.ref(tracker)]
    del a, b, tracker
    gc.collect()
    assert [r() for r in refs] == [None, None, None]
