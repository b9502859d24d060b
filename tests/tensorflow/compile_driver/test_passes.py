"""The d180 driver's passes on small fixtures: construction, checks, pruning, memory,
the parcel head, the memory report and the counters."""
import re
import struct
from types import SimpleNamespace

import pytest

END_MARKER = 0x70000000


def node(op, name):
    return SimpleNamespace(op=op, name=name)


def test_construction_makes_fresh_owned_state(cd):
    a, b = cd.CompileDriver(), cd.CompileDriver()
    assert a._ops == [] and a._ops is not b._ops
    for field in ("_dependency_tracker", "_reference_tracker", "_memory_planner", "_firmware_registry", "_timeline"):
        assert getattr(a, field) is not getattr(b, field)
    for space in ("DATA", "DATA_IN", "DATA_OUT", "WEIGHT", "CMD", "MCU", "TMP"):
        assert a._memory_planner.get_addr(space) == 0
    assert a._timeline._id == 1 and a._firmware_registry.get_fw_content() == b""


@pytest.mark.parametrize("nodes, inputs, lines, ok", [
    ([], {}, [], True),
    ([node("Placeholder", "x"), node("Relu", "r")], {"x": [1]}, [], True),
    ([node("Placeholder", "x")], {}, ["[ERROR] config INPUT_OPS error, expected input ops ['x'] are not in config file."], False),
    ([], {"y": [1]}, ["[ERROR] config INPUT_OPS error, input ops ['y'] in config file are not in pb file."], False),
    ([node("Identity", "y")], {"y": [1]}, ["[ERROR] config INPUT_OPS error, input ops ['y'] in config file are not in pb file."], False),
])
def test_input_check(cd, capsys, nodes, inputs, lines, ok):
    assert cd.CompileDriver().check_input_ops(nodes, inputs) is ok
    assert capsys.readouterr().out.splitlines() == lines


UNSUPPORTED = [node("NoSuchOp", "a"), node("NoSuchOp", "b"), node("Placeholder", "x"), node("NoSuchOp", "c"),
               node("Other", "d")]


@pytest.mark.parametrize("driver", ["npu_compiler.d180.compile_driver", "npu_compiler.v120.graphdef_driver"])
def test_type_check_prints_one_line_per_unsupported_type(config, capsys, driver):
    import importlib
    d = importlib.import_module(driver).CompileDriver()
    try:
        assert d.check_ops_type(UNSUPPORTED) is False
        assert sorted(capsys.readouterr().out.splitlines()) == ["[ERROR] NoSuchOp is not supported!",
                                                                "[ERROR] Other is not supported!"]
        assert d.check_ops_type(UNSUPPORTED[2:3]) is True and d.check_ops_type([]) is True
        assert capsys.readouterr().out == ""
    finally:
        d.close()


def test_type_check_reports_each_unsupported_type_once_before_the_input_check(cd, config, capsys):
    config.INPUT_OPS = {"missing": [1]}
    with pytest.raises(TypeError, match="Some op types are not supported!") as refused:
        cd.CompileDriver().process_ops(UNSUPPORTED)
    assert capsys.readouterr().out.splitlines() == ["[ERROR] NoSuchOp is not supported!",
                                                    "[ERROR] Other is not supported!"]
    # where the types occur rides on the refusal, for the command line to print
    assert refused.value.node_lines == ["[ERROR] NoSuchOp (3 nodes): a, b, c", "[ERROR] Other (1 node): d"]
    with pytest.raises(TypeError, match="Some input_ops are mismatch!"):
        cd.CompileDriver().process_ops([node("Placeholder", "x")])


def test_removal_cascades_and_releases_inputs(driver_with, fake_op):
    # x -> a -> b -> (nothing); x -> c -> out: a and b do nothing for the outputs
    x = fake_op("x", io_type="in")
    a = fake_op("a", inputs=[x])
    b = fake_op("b", inputs=[a, a])
    c = fake_op("c", inputs=[x])
    out = fake_op("out", inputs=[c], io_type="separate_out")
    d = driver_with([x, a, b, c, out])
    d._gen_tensor_dependency()
    d._remove_no_dep_ops()
    assert d._ops == [x, c, out]
    deps = d._dependency_tracker
    # x's region now waits only for c, the reader that runs
    assert deps.get_inv_dep_ops(x) == [c] and deps.get_inv_dep_ops(a) == []


def test_a_static_scratch_region_stays_reserved_while_later_tensors_are_placed(driver_with, fake_op, config):
    # The output converter takes scratch in the static pass; it runs after every dynamic
    # operator, so no dynamic tensor may be placed on its scratch.
    x = fake_op("x", io_type="in", size=64)
    chain = [fake_op("d0", inputs=[x], size=64, tmp_size=64)]
    for i in range(1, 5):
        chain.append(fake_op("d%d" % i, inputs=[chain[-1]], size=64, tmp_size=32))
    out = fake_op("out", inputs=[chain[-1]], io_type="separate_out", size=64, tmp_size=48)
    d = driver_with([x, *chain, out], SORTED_INPUT_OPS=["x"], OUTPUT_OPS=["out"])
    d._gen_tensor_dependency()
    d._process_memory()
    scratch = range(out.tmp_addr, out.tmp_addr + 48)
    for o in chain:
        for start, size in ((o.data_addr, o.size), (o.tmp_addr, o.tmp_size)):
            assert not set(scratch) & set(range(start, start + size)), o.name


def test_parcel_pads_the_weight_space_and_checks_addresses(driver_with, fake_op, cd):
    # fp16 constants of 3 and 1 elements (6 and 2 bytes) and an int8 one of 5: the planner
    # rounds WEIGHT blocks to 4 bytes, so they lie at 0, 8, 12
    k0 = fake_op("k0", prepared=True, io_type="const", size=6, values=[1, 2, 3])
    k1 = fake_op("k1", prepared=True, io_type="const", size=2, values=[0xFFFF])
    k2 = fake_op("k2", prepared=True, io_type="const", size=5, fmt="int8", values=[-1, 2, -3, 4, -5])
    user = fake_op("user", inputs=[k0, k1, k2], size=4)
    user.cmd, user.cmd_type = [0x20000 | 3, END_MARKER], ["time"]  # a TIME command, packed
    d = driver_with([k0, k1, k2, user])
    d._gen_tensor_dependency()
    d._process_memory()
    assert [k.data_addr for k in (k0, k1, k2)] == [0, 8, 12]
    head = d.pack_into_parcel().head
    assert head["weight_content"] == struct.pack("<3H2xH2x", 1, 2, 3, 0xFFFF) + struct.pack("<5b", -1, 2, -3, 4, -5)
    assert (len(head["weight_content"]), head["weight_content_len"]) == (17, 24)
    assert head["cmd_content"] == struct.pack("<2I", 0x20000 | 3, END_MARKER) and head["cmd_content_len"] == 8
    k1.data_addr = 7  # an overlap
    with pytest.raises(AssertionError, match=r"^\[BUG\] k1 const addr error$"):
        d.pack_into_parcel()
    k1.data_addr = 10  # a gap beyond the planner's rounding
    with pytest.raises(AssertionError, match=r"^\[BUG\] k1 const addr error$"):
        d.pack_into_parcel()


@pytest.mark.parametrize("weight_bytes, data_bytes, weight_len, data_len", [
    (13, 0, 16, 0), (16, 1, 16, 8), (0, 24, 0, 24), (8, 9, 8, 16),
])
def test_head_rounds_weight_and_data_lengths_to_8(driver_with, fake_op, weight_bytes, data_bytes, weight_len, data_len):
    k = fake_op("k", prepared=True, io_type="const", size=weight_bytes, fmt="int8", values=[1] * weight_bytes)
    ops = [k] if weight_bytes else []
    if data_bytes:
        ops.append(fake_op("t", size=data_bytes, resident=True))
    d = driver_with(ops, MODEL_INFO="")
    d._gen_tensor_dependency()
    d._process_memory()
    head = d.pack_into_parcel().head
    assert (head["weight_content_len"], head["data_content_len"]) == (weight_len, data_len)
    assert head["npu_size"] == weight_len + data_len and head["total_size"] == head["npu_size"]
    assert re.fullmatch(r"\(\d{14}\)", head["model_info"])
    assert list(head) == ["version", "pb_md5", "compress", "debug_info_enable", "npu_unit", "mcu_content",
                          "mcu_content_len", "cmd_content", "cmd_content_len", "weight_content", "weight_content_len",
                          "data_content_len", "data_in_len", "data_out_len", "tmp_content_len", "npu_size",
                          "total_size", "mcu_types", "model_info"]


def test_mcu_structures_are_placed_registered_and_listed_in_type_order(driver_with, fake_op):
    p, q, r = (fake_op(n, size=4, resident=True) for n in "pqr")
    p.acquire_mcu_struct_content = lambda: (b"\x01" * 12, "MINIMUM_ELEMENTWISE")
    r.acquire_mcu_struct_content = lambda: (b"\x02" * 8, "MAXIMUM_SCALAR")
    d = driver_with([p, q, r])
    d._gen_tensor_dependency()
    d._process_memory()
    # the registration step of the compile, as process_ops runs it after memory planning
    for o in d._ops:
        content, mcu_type = o.acquire_mcu_struct_content()
        if content:
            o.mcu_struct_addr = d._memory_planner.alloc_mcu_struct_mem(len(content))
            o.mcu_type_id = d._firmware_registry.register_fw(mcu_type, content)
    head = d.pack_into_parcel().head
    assert head["mcu_types"] == ["MAXIMUM_SCALAR", "MINIMUM_ELEMENTWISE"]  # by type id, 16 before 19
    assert head["mcu_content"] == b"\x01" * 12 + b"\x02" * 8 and head["mcu_content_len"] == 20


def test_weights_row_text(driver_with, fake_op, capsys):
    k = fake_op("weights_of_a_very_long_name", prepared=True, size=6, values=[0, 0, 0])
    k.data_addr = 0x40
    d = driver_with([k])
    d.print_mem_info()
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "=" * 39 + " WEIGHTS " + "=" * 43 and len(lines[0]) == 91
    assert lines[1] == "cumulative" + " " * 18 + "self" + " " * 36 + "name"
    row = lines[3]
    expected = "0x" + "48".ljust(6) + " ( 72B ) ".ljust(16) + "    " + "0x8".ljust(6) + " ( 8B ) ".ljust(16) + "    " \
        + "weights_of_a_very_long_name"
    assert row == expected
    assert lines[4] == "=" * 41 + " DATA " + "=" * 44


def test_data_rows_keep_the_high_water_mark(driver_with, fake_op, capsys):
    a = fake_op("a", size=6)
    b = fake_op("b", size=2)
    a.data_addr, a.tmp_addr, a.tmp_size, a.cmd = 0, 8, 3, [1, 2, 3]
    b.data_addr, b.cmd = 0, []
    d = driver_with([a, b])
    d.print_mem_info()
    rows = capsys.readouterr().out.splitlines()[-2:]
    assert rows[0] == ("0x" + "c".ljust(6) + " ( 12B ) ".ljust(16) + "    " + "0x8 + 0x4".ljust(18)
                       + " ( 8B + 4B ) ".ljust(18) + "    0x" + "c".ljust(6) + " ( 12B ) ".ljust(16) + "    0x"
                       + "c".ljust(6) + " ( 12B ) ".ljust(16) + "  " + "a".ljust(16))
    # b ends below the mark and writes no command: the mark and the running command size stay
    assert rows[1].startswith("0xc     ") and " 0x" + "c".ljust(6) + " ( 12B ) " in rows[1]
    assert "    0x" + "0".ljust(6) + " ( 0B ) ".ljust(16) + "  b" in rows[1]


def test_statistics_and_totals(driver_with, fake_op, capsys):
    ops = [fake_op("1", type="A", weights=0, flops=5), fake_op("2", type="B", weights=3),
           fake_op("3", type="A", weights=10, flops=7), fake_op("4", type="C")]
    d = driver_with(ops)
    d.statistics()
    assert capsys.readouterr().out.splitlines() == ["A = 2", "B = 1", "C = 1"]
    assert (d.get_weights_num(), d.get_flop_count()) == (13, 12)
    empty = driver_with([])
    empty.statistics()
    empty.ops_dump()
    assert capsys.readouterr().out.splitlines() == ["-----------OPS----------", "total ops: 0", "total weights num: 0",
                                                    "total flops:       0", "------------------------"]
    assert (empty.get_weights_num(), empty.get_flop_count()) == (0, 0)


def test_a_model_without_commands_is_a_clear_error(driver_with, fake_op):
    d = driver_with([fake_op("a", size=4, resident=True), fake_op("b", size=4, resident=True)])
    d._gen_tensor_dependency()
    d._process_memory()
    with pytest.raises(AssertionError, match=r"^\[ERROR\] the model has no operator with NPU commands"):
        d.generate_cmd()


def test_a_named_operator_without_commands_still_gets_its_cursors(driver_with, fake_op):
    a, b = fake_op("a", size=4, resident=True), fake_op("b", size=4, resident=True)
    d = driver_with([a, b], DEBUG_TIME_OPS=["a"])
    d._gen_tensor_dependency()
    d._process_memory()
    d.generate_cmd()
    # begin and end TIME (3 words each), packed, the end one closing the chain
    assert a.cmd_type == ["time", "time"] and len(a.cmd) == 2 + 3
    assert a.cmd[0] & 0xFF == 3 and a.cmd[0] & 0x20000 and a.cmd[1] == 4096 + 1
    assert not a.cmd[2] & 0x20000 and a.cmd[3] == END_MARKER and a.cmd[4] == 8192 + 1
    assert (a.cmd_addr, b.cmd_addr, b.cmd) == (0, 16, [])  # the chain's size is counted before its end word
    assert d._memory_planner.get_addr("CMD") == 16


def test_inputs_in_configured_order_and_the_converters_they_feed(driver_with, fake_op, RefMode):
    a, b = fake_op("a", io_type="in"), fake_op("b", io_type="in")
    alias = fake_op("b", io_type="in", ref_mode=RefMode.ValueRef, target=b)
    a_conv, b_conv = fake_op("a_copy", inputs=[a]), fake_op("b_copy", inputs=[b])
    reads_a_second = fake_op("r", inputs=[b_conv, a])
    d = driver_with([alias, a, b, a_conv, b_conv, reads_a_second], SORTED_INPUT_OPS=["b", "a", "b"])
    assert d._get_input_ops(d._ops) == [b, a, b]  # never the alias; a name twice gives it twice
    assert d.get_exclude_in_ops([b, a], [a, b, reads_a_second, a_conv, b_conv]) == [b_conv, a_conv]
    assert d.get_exclude_in_ops([], d._ops) == []
    d2 = driver_with([a], SORTED_INPUT_OPS=["a", "missing"])
    with pytest.raises(IndexError):
        d2._get_input_ops(d2._ops)


def test_roles_constants_pruning_and_close_on_one_graph(driver_with, fake_op, RefMode):
    """The d180 driver's role and constant methods on one small graph:
    x -> y(x, w) -> z, with a constant nobody reads and an alias of w."""
    x = fake_op("x", type="Placeholder")
    w = fake_op("w", type="Const", prepared=True, size=8, values=[1, 2, 3, 4])
    unused = fake_op("unused", type="Const", prepared=True, size=4, values=[5, 6])
    alias = fake_op("w_view", type="Identity", inputs=[w], prepared=True, ref_mode=RefMode.ValueRef, target=w)
    y = fake_op("y", inputs=[x, alias])
    z = fake_op("z", inputs=[y])
    ops = [x, w, unused, alias, y, z]
    d = driver_with(ops, INPUT_OPS={"x": [1]}, OUTPUT_OPS=["z", "y"], SORTED_INPUT_OPS=["x"])
    d.set_io_type(d._ops, ["x"], ["z", "y"])
    assert [(o.name, o.io_type) for o in ops] == [("x", "in"), ("w", ""), ("unused", ""), ("w_view", ""),
                                                  ("y", "out"), ("z", "out")]
    # compile-time contents that own their tensor: never an alias
    assert d._get_const_ops(d._ops) == [w, unused]
    assert d._get_input_ops(d._ops) == [x]
    # the model's outputs are the converters behind them, named as they are, in OUTPUT_OPS
    # order, found in the driver's own list whatever list is given
    y_out, z_out = fake_op("y", inputs=[y], io_type="separate_out"), fake_op("z", inputs=[z], io_type="separate_out")
    d._ops += [y_out, z_out]
    assert d._get_output_ops([]) == [z_out, y_out]
    d._remove_unused_const_ops()
    assert d._ops == [x, w, alias, y, z, y_out, z_out]
    assert d.close() is None and d._get_output_ops([]) == [z_out, y_out]  # closing leaves the driver usable


def test_a_timeline_of_another_type_frames_through_its_method(driver_with, fake_op, instr_gen):
    class Cursors:
        """Cursor pairs whose time ids count from 7, through the method a timeline has."""
        def __init__(self):
            self.names = []

        def insert_time_cursor(self, cmd, name):
            self.names.append(name)
            n = 6 + len(self.names)
            begin = instr_gen.gen_op_cmd("TIME", {"cmd_addr": 0, "time_id": 4096 + n})[1]
            end = instr_gen.gen_op_cmd("TIME", {"cmd_addr": 0, "time_id": 8192 + n})[1]
            return list(begin) + list(cmd) + list(end)

    a = fake_op("a", size=4, resident=True)
    d = driver_with([a], DEBUG_TIME_OPS=["a"])
    d._timeline = Cursors()
    d._gen_tensor_dependency()
    d._process_memory()
    d.generate_cmd()
    assert d._timeline.names == ["a"] and a.cmd_type == ["time", "time"]
    assert (a.cmd[1], a.cmd[3], a.cmd[4]) == (4096 + 7, END_MARKER, 8192 + 7)
