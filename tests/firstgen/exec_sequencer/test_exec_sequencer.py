"""The execution sequencer: mirrored links, text form, and the command chain it writes
(decoded from the native library's image), private firmware spliced in."""
import pytest


@pytest.fixture
def es():
    import npu_compiler.d100.exec_sequencer as module
    return module


@pytest.fixture
def ops():
    import npu_compiler.d100.ops as module
    saved = list(module.OpsBase.OPS_SEQUENCE)
    del module.OpsBase.OPS_SEQUENCE[:]
    module.MemoryPlanner.reset()
    yield module
    module.OpsBase.OPS_SEQUENCE[:] = saved
    module.MemoryPlanner.reset()


@pytest.fixture
def graph(ops):
    """graph(("name", "Type", [inputs][, class])...): placed operators linked both ways."""
    def build(*rows):
        made = {}
        for name, type_, inputs, *cls in rows:
            op = (cls[0] if cls else ops.OpsBase)(name, {})
            op._type = type_
            op.gen_op_id()
            for i in inputs:
                op.input_ops.append(made[i])
                made[i].output_ops.append(op)
            made[name] = op
        return made
    return build


def with_command(ops, *operators):
    """Gives each operator one MCU command at the NPU end."""
    for op in operators:
        op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
        op._type_id = ops.OptypeTable.get_op_type_id("Select")
        op._calc_mcu_addr(1)


def test_mirrored_links_and_lookups(es, ops, graph):
    made = graph(("a", "Const", []), ("b", "Relu", ["a", "a"]), ("c", "Relu", ["b"]))
    outside = ops.OpsBase("outside", {})
    made["b"].input_ops.append(outside)
    manager = es.ExecSequencerManager([made["a"], made["b"]])
    a, b = manager._ops_list
    assert b.input_ops == [a, a, None] and a.output_ops == [b, b] and b.output_ops == [None]
    assert manager._get_dec_op(outside) is None and manager._get_dec_op(made["b"]) is b
    assert manager._get_raw_op(es.OpConnectDecoration(outside)) is None
    assert (b.name, b.type, b.index) == ("b", "Relu", 1)
    made["b"]._name = "renamed"
    assert b.name == "renamed"
    assert es.ExecSequencerManager([])._ops_list == []


def test_index_follows_edits_of_the_order(es, ops, graph):
    """A decoration's index is its operator's place in OPS_SEQUENCE as it stands now."""
    made = graph(("a", "Relu", []), ("b", "Relu", ["a"]))
    a, b = es.ExecSequencerManager([made["a"], made["b"]])._ops_list
    assert (a.index, b.index) == (0, 1)
    front = ops.OpsBase("front", {})
    ops.OpsBase.OPS_SEQUENCE.insert(0, front)
    assert (a.index, b.index) == (1, 2)
    ops.OpsBase.OPS_SEQUENCE.remove(made["a"])
    assert b.index == 1
    with pytest.raises(ValueError, match=r"^\[BUG\] a is not in OpsBase.OPS_SEQUENCE$"):
        a.index


def test_text_form(es, graph):
    made = graph(*[("n%d" % i, "Relu", []) for i in range(10)])
    made["n7"]._name, made["n9"]._name = "cond/add", "out"
    manager = es.ExecSequencerManager([made["n7"], made["n9"]])
    add, out = manager._ops_list
    add.next_exec_op = out
    add.mutex_label["cond/Merge"] = [-1]
    assert str(add) == "cond/add 7 -> out 9\n{'cond/Merge': [-1]}\n"
    assert str(out) == "out 9 -> None\n{}\n"


def test_labels_and_next_operators_of_a_conditional(es, graph):
    made = graph(("p", "Less", []), ("d", "Identity", ["p"]), ("x", "Placeholder", []), ("A", "Switch", ["x", "d"]),
                 ("A0", "Switch_1", ["A"]), ("A1", "Switch_1", ["A"]), ("L", "Relu", ["A0"]), ("R", "Relu", ["A1"]),
                 ("M", "Merge", ["L", "R"]), ("out", "Relu", ["M"]))
    manager = es.ExecSequencerManager(list(made.values()))
    manager._init_mutex_label()
    manager._analyze_sequence()
    dec = {d.name: d for d in manager._ops_list}
    assert dec["L"].mutex_label == {"M": [-1]} and dec["R"].mutex_label == {"M": [1]}
    assert dec["p"].mutex_label == {"M": [-1, 1]} and dec["x"].mutex_label == {}
    assert dec["L"].is_label_conflicted(dec["R"]) and not dec["L"].is_label_conflicted(dec["p"])
    assert dec["L"].next_exec_op is dec["M"] and dec["A"].next_exec_op is dec["A"]


@pytest.fixture
def firmware():
    """The firmware records the sequencer reads, set through FirmwareLoader's live views
    (PUBLIC_FIRMWARE_INFO = [offs, tail], PRIVATE_FIRMWARE_OP_INFO = {uid: [p, t, r, u]})
    and restored afterwards."""
    from npu_compiler.d100.firmware_loader import FirmwareLoader as loader
    saved = ({uid: list(r) for uid, r in loader.PRIVATE_FIRMWARE_OP_INFO.items()}, list(loader.PUBLIC_FIRMWARE_INFO))
    loader.PRIVATE_FIRMWARE_OP_INFO, loader.PUBLIC_FIRMWARE_INFO = {}, []
    yield loader
    loader.PRIVATE_FIRMWARE_OP_INFO, loader.PUBLIC_FIRMWARE_INFO = saved


def block(op):
    return [op.addr_para.npu_offs, op.tail_cmd_offset.value]


def next_of(commands):
    return {c["offset"]: c["next"] for c in commands}


def test_first_operator_private_firmware_splice(es, ops, graph, firmware, native_image):
    made = graph(("PUB", "Fw", []), ("P", "Fw", []), ("R", "Fw", []), ("F", "Relu", []), ("E", "Relu", ["F"]))
    with_command(ops, *made.values())
    firmware.PUBLIC_FIRMWARE_INFO = block(made["PUB"])
    firmware.PRIVATE_FIRMWARE_OP_INFO = {made["F"].uid: block(made["P"]) + block(made["R"])}
    es.ExecSequencerManager([made["F"], made["E"]]).build_exec_sequence()
    links = next_of(native_image.flush()[0])
    p0, t0, r0, u0 = firmware.PRIVATE_FIRMWARE_OP_INFO[made["F"].uid]
    e = made["E"].addr_para.npu_offs
    assert links[made["PUB"].tail_cmd_offset.value] == p0
    assert links[t0] == made["F"].addr_para.npu_offs
    assert links[made["F"].tail_cmd_offset.value] == r0 and made["F"].next_cmd_offset == r0
    assert links[u0] == e
    assert links[made["E"].tail_cmd_offset.value] == -1


def test_private_firmware_after_two_branches_is_spliced_once(es, ops, graph, firmware, native_image):
    made = graph(("P", "Fw", []), ("R", "Fw", []), ("pred", "Less", []), ("x", "Placeholder", []),
                 ("sw", "Switch", ["x", "pred"]), ("s0", "Switch_1", ["sw"]), ("s1", "Switch_1", ["sw"]),
                 ("A", "Relu", ["s0"]), ("B", "Relu", ["s1"]), ("M", "Merge", ["A", "B"]), ("X", "Relu", ["M"]))
    with_command(ops, made["P"], made["R"], made["A"], made["B"], made["X"])
    firmware.PUBLIC_FIRMWARE_INFO = [0, 0]
    firmware.PRIVATE_FIRMWARE_OP_INFO = {made["X"].uid: block(made["P"]) + block(made["R"])}
    order = [made[n] for n in ("pred", "x", "sw", "s0", "s1", "A", "B", "M", "X")]
    es.ExecSequencerManager(order).build_exec_sequence()
    links = next_of(native_image.flush()[0])
    p0, t0, r0, u0 = firmware.PRIVATE_FIRMWARE_OP_INFO[made["X"].uid]
    assert links[made["A"].tail_cmd_offset.value] == p0
    assert links[made["B"].tail_cmd_offset.value] == p0
    assert links[t0] == made["X"].addr_para.npu_offs
    assert links[made["X"].tail_cmd_offset.value] == r0
    assert links[u0] == -1          # where X led before: nowhere, never the reload itself


def test_switch_known_branch_and_missing_public_firmware(es, ops, graph, firmware, native_image):
    made = graph(("P", "Fw", []), ("R", "Fw", []), ("A", "Relu", []), ("sw", "Switch", ["A"]),
                 ("s0", "Switch_1", ["sw"]), ("s1", "Switch_1", ["sw"]), ("C", "Relu", ["s1"]))
    with_command(ops, made["A"], made["C"], made["P"], made["R"])
    made["sw"]._extra_attr["condition_branch"] = 1
    order = [made[n] for n in ("A", "sw", "s0", "s1", "C")]
    es.ExecSequencerManager(order).build_exec_sequence()
    links = next_of(native_image.flush()[0])
    assert links[made["A"].tail_cmd_offset.value] == made["C"].addr_para.npu_offs
    firmware.PRIVATE_FIRMWARE_OP_INFO = {made["A"].uid: block(made["P"]) + block(made["R"])}
    with pytest.raises(AssertionError, match=r"^\[BUG\] public firmware info is None$"):
        es.ExecSequencerManager(order).build_exec_sequence()


@pytest.mark.parametrize("overridden, link_of_a", [("extra_attr", "C"), ("set_next_exec_addr", 777)])
def test_host_overrides_of_the_hooks_the_chain_calls(es, ops, graph, native_image, overridden, link_of_a):
    """The sequencer reads the Switch's known branch and links each tail through the
    operators' hooks, so a host subclass's override decides."""
    calls = []

    class KnownBranch(ops.OpsBase):
        def extra_attr(self, name):
            calls.append(name)
            return 1 if name == "condition_branch" else super().extra_attr(name)

    class Relinked(ops.OpsBase):
        def set_next_exec_addr(self, next_op, next_addr=None):
            calls.append(next_op.name)
            super().set_next_exec_addr(None, 777)

    made = graph(("A", "Relu", [], Relinked if overridden == "set_next_exec_addr" else ops.OpsBase),
                 ("sw", "Switch", ["A"], KnownBranch if overridden == "extra_attr" else ops.OpsBase),
                 ("s0", "Switch_1", ["sw"]), ("s1", "Switch_1", ["sw"]), ("C", "Relu", ["s1"]))
    with_command(ops, made["A"], made["C"])
    if overridden != "extra_attr":
        made["sw"]._extra_attr["condition_branch"] = 1
    es.ExecSequencerManager([made[n] for n in ("A", "sw", "s0", "s1", "C")]).build_exec_sequence()
    links = next_of(native_image.flush()[0])
    expected = made["C"].addr_para.npu_offs if link_of_a == "C" else link_of_a
    assert links[made["A"].tail_cmd_offset.value] == expected and made["A"].next_cmd_offset == expected
    assert set(calls) == ({"condition_branch"} if overridden == "extra_attr" else {"C"})


def test_a_decoration_of_no_operator_is_refused(es):
    with pytest.raises(TypeError, match=r"^a first-generation operator is expected, not 'object'$"):
        es.OpConnectDecoration(object()).set_raw_op()
