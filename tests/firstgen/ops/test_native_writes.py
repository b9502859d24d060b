"""Placement through the address manager and what operators write through the native
library: information records, constant data, MCU commands, links and vacancy fills,
decoded from the library's image."""
import ctypes

import pytest


@pytest.fixture
def planner(ops, monkeypatch):
    """The address manager from empty ends (its own rules: tests/cpp/firstgen/address_manager_test.cpp)."""
    ops.MemoryPlanner.reset()
    monkeypatch.setattr(ops.Config, "LEGACY_SPACE_METHOD", False, raising=False)
    yield ops.MemoryPlanner
    ops.MemoryPlanner.reset()


def ends(planner):
    return tuple(planner.get_all_addr()[k] for k in ("CPU_IN_OFFS", "CPU_OUT_OFFS", "CPU_COMMON_OFFS", "NPU_OFFS"))


@pytest.mark.parametrize("io_type, area", [("in", "CPU_IN_ADDR"), ("fake_in", "CPU_IN_ADDR"), ("out", "CPU_OUT_ADDR"),
                                           ("fake_out", "CPU_OUT_ADDR"), ("", "CPU_COMMON_ADDR"),
                                           ("other", "CPU_COMMON_ADDR")])
def test_confirm_cpu_addr_type(ops, make, io_type, area):
    op = make("OP")
    op.io_type = io_type
    op.confirm_cpu_addr_type()
    assert op.addr_para.cpu_type == getattr(ops, area)


@pytest.mark.parametrize("cpu_type, args, after", [
    ("CPU_COMMON_ADDR", (64, 0, 12), (0, 0, 64, 12)),
    ("CPU_IN_ADDR", (100, 0, 40), (100, 0, 0, 40)),
    ("CPU_OUT_ADDR", (8, 16, 0, 32), (0, 8, 48, 0)),
    ("CPU_COMMON_ADDR", (0, 0, 0), (0, 0, 0, 0)),
])
def test_set_addr_moves_the_manager_ends(ops, make, planner, cpu_type, args, after):
    op = make("OP")
    op.addr_para.set_cpu_type(getattr(ops, cpu_type))
    op._set_addr(*args)
    assert ends(planner) == after


def test_unsupported_address_type_is_refused_before_the_manager(ops, make, planner):
    op = make("OP")
    op.addr_para.set_cpu_type(2)
    message = r'^\[BUG\] Unsupported address type "2"$'
    for call in (lambda: op._set_addr(1, 0, 0), lambda: op._get_variable_addr(), lambda: op._get_resident_addr()):
        with pytest.raises(AssertionError, match=message):
            call()
    assert ends(planner) == (0, 0, 0, 0)


@pytest.mark.parametrize("cpu_type", ["1", None, 1.0])
def test_a_record_refuses_an_area_type_that_is_no_integer(ops, make, cpu_type):
    op = make("OP")
    op.addr_para.set_cpu_type(ops.CPU_IN_ADDR)
    with pytest.raises(AssertionError, match=r'^\[BUG\] Unsupported address type "%s"$' % cpu_type):
        op.addr_para.set_cpu_type(cpu_type)
    assert op.addr_para.cpu_type == ops.CPU_IN_ADDR


def test_variable_and_resident_placement(ops, make, planner):
    planner.assign_size({"CPU_COMMON_SIZE": 40, "NPU_SIZE": 24, "CPU_IN_SIZE": 8})
    op = make("OP")
    op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    op._size = 64
    op._resident_mem = False
    assert op.get_addr(16) == (56, 40, 24)
    op._resident_mem = True
    assert op._get_addr(8) == (48, 40, 24)
    op.addr_para.set_cpu_type(ops.CPU_IN_ADDR)
    op._resident_mem = False
    assert op._get_addr() == (8, 40, 24)


def test_the_record_is_the_operators_own(ops, make):
    """The view is the operator's record in place: it outlives its operator reference and
    assigning a record copies it in."""
    import gc
    op, other = make("OP", "OTHER")
    view = op.addr_para
    assert view is op._addr_para
    view.record(4, -1, 8, 12, 0, 16)
    assert (op.addr_para.cpu_offs, op.addr_para.npu_size) == (4, 16)
    other._addr_para = op.addr_para
    other.addr_para.record_cpu(100, 1)
    assert (op.addr_para.cpu_offs, other.addr_para.cpu_offs, other.addr_para.npu_offs) == (4, 100, 8)
    del op
    gc.collect()
    assert view.cpu_offs == 4 and repr(view).startswith("AddrPara(cpu_type=-1, cpu_offs=4,")


def test_info_record_decoded(ops, make, link, native_image):
    a, b, op = make("A", "B", "OP")
    link(a, op)
    link(b, op)
    op._type_id, op._shape, op._priv_attr = 42, [2, 3], [5, 0, 7, -1]
    op.addr_para.record(64, -1, 128, 12, 0, 8)
    op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    empty = make("E")
    empty._shape = []
    op.write_op_info()
    empty.write_op_info()
    _, records, _, _ = native_image.flush()
    rec = records[0]
    assert (rec["op_id"], rec["op_type_id"], rec["input_ops_num"], rec["input_ops_id"]) == (2, 42, 2, [0, 1])
    assert (rec["output_addr"], rec["cmd_addr"], rec["addr_type"], rec["shape"]) == (64, 128, ops.CPU_COMMON_ADDR, [2, 3])
    assert rec["attr_size"] == 16 and rec["attr"] == [5, 0, 7, 0xFFFFFFFF]
    assert records[1]["attr_size"] == 0 and records[1]["dim_num"] == 0 and records[1]["input_ops_num"] == 0
    assert op.vacancy_info.op_offset == rec["offset"]
    assert list(op.vacancy_info.op_input_ops_index)[:3] == [1, 1, 0]


def test_record_refusals(ops, make, link, native_image):
    op = make("OP")
    with pytest.raises(AssertionError, match=r"^\[ERROR\] OP has no shape"):
        op.write_op_info()
    op._shape = [1]
    for i in range(33):
        link(make("I%d" % i), op)
    with pytest.raises(AssertionError, match=r"^\[ERROR\] OP has 33 inputs; an operator record holds at most 32$"):
        op.write_op_info()
    op._input_num = 33
    with pytest.raises(AssertionError, match=r"at most 32$"):
        op.fill_vacancy_data()
    _, records, _, _ = native_image.flush()
    assert records == []


def test_vacancy_fill_of_flagged_slots(ops, make, link, native_image):
    a, b, op = make("A", "B", "OP")
    for producer in (a, b):
        producer._shape = [1]
        link(producer, op)
    op._shape, op._input_num = [1], 2
    for each in (a, op, b):
        each.write_op_info()
    flags = list(op.vacancy_info.op_input_ops_index)
    assert flags[:2] == [1, 1]
    op.vacancy_info.op_input_ops_index[0] = 0      # slot 0 already written: only slot 1 is filled
    op.vacancy_info.op_input_ops_index[2] = 1      # beyond the input count: never filled
    op.fill_vacancy_data()
    base = op.vacancy_info.op_input_ops_base_offset
    assert op._vacancy_data.op_offset_addr[1] == base + 4 and op._vacancy_data.op_offset_addr[0] == 0
    assert op._vacancy_data.op_input_ops_offset[1] == b.vacancy_info.op_offset
    assert op._vacancy_data.op_input_ops_num == 2
    _, records, _, _ = native_image.flush()
    filled = [r for r in records if r["offset"] == op.vacancy_info.op_offset][0]
    assert filled["inputs"] == [-1, b.vacancy_info.op_offset]


def test_vacancy_fill_with_base_100(ops, make, link):
    # No image is open, so the library refuses any call with status -4: a fill that calls
    # nothing passes, and one that calls it reports that status, after filling its record.
    ops.tessel_cmd_exit()
    no_image = r"^\[BUG\] tessel_cmd_fill_vacancy_data failed with status -4$"
    a, b, op = make("A", "B", "OP")
    a.vacancy_info.op_offset, b.vacancy_info.op_offset = 36, 72
    link(a, op)
    link(b, op)
    op._input_num = 2
    op.vacancy_info.op_input_ops_base_offset = 100
    op.fill_vacancy_data()
    assert op._vacancy_data.op_input_ops_num == 2
    with pytest.raises(AssertionError, match=no_image):
        op.fill_vacancy_data(True)
    assert list(op._vacancy_data.op_offset_addr)[:3] == [0, 0, 0]
    for i, flag in enumerate([0, 1, 1]):
        op.vacancy_info.op_input_ops_index[i] = flag
    with pytest.raises(AssertionError, match=no_image):
        op.fill_vacancy_data()
    assert list(op._vacancy_data.op_offset_addr)[:3] == [0, 104, 0]
    assert list(op._vacancy_data.op_input_ops_offset)[:3] == [0, 72, 0]


def test_native_refusal_is_reported(ops, make, link, native_image):
    a, op = make("A", "OP")
    a._shape = op._shape = [1]
    link(a, op)
    op._input_num = 1
    a.write_op_info()
    op.write_op_info()
    op.vacancy_info.op_input_ops_base_offset += 4096     # a slot outside every written record
    with pytest.raises(AssertionError, match=r"^\[BUG\] tessel_cmd_fill_vacancy_data failed with status -1$"):
        op.fill_vacancy_data()
    _, records, _, _ = native_image.flush()
    assert [r["inputs"] for r in records] == [[], [-1]]


def test_mcu_command_and_links(ops, make, planner, native_image):
    op, nxt, silent = make("OP", "NEXT", "SILENT")
    for each in (op, nxt, silent):
        each.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    op._type_id, op._size = ops.OptypeTable.get_op_type_id("Transpose"), 32
    op._calc_mcu_addr(1)
    assert op.need_fw and op.tail_cmd_offset.value == 0
    npu_size = op.addr_para.npu_size
    assert npu_size > 0 and op.addr_para.common_offs == -1 and op.addr_para.common_size == 0
    assert ops.MemoryPlanner.get_addr("NPU_OFFS") == npu_size
    nxt.addr_para.record(-1, -1, 4096, 0, 0, 0)
    op.set_next_exec_addr(nxt)
    assert op.next_cmd_offset == 4096
    silent.set_next_exec_addr(nxt)
    assert silent.next_cmd_offset == -1
    commands, _, _, _ = native_image.flush()
    assert [(c["kind"], c["append"], c["next"]) for c in commands] == [("MCU", 1, 4096)]


def test_link_to_none_stores_minus_one(ops, make, planner, native_image):
    op = make("OP")
    op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    op._type_id = ops.OptypeTable.get_op_type_id("Select")
    op._calc_mcu_addr(0)
    op.set_next_exec_addr(None)
    assert op.next_cmd_offset == -1
    op.set_next_exec_addr(None, 512)
    assert op.next_cmd_offset == 512
    commands, _, _, _ = native_image.flush()
    assert commands[0]["next"] == 512


@pytest.fixture
def const_graph(ops, make, link, planner):
    """build(consumer_types, position): a prepared constant C of 2x3 values feeding one
    consumer per type, at input `position` of each (other inputs are placeholders)."""
    def build(consumers, position=1, io_type=""):
        c = make("C")
        c._value, c._size, c._io_type = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], 12, io_type
        c.confirm_cpu_addr_type()
        for i, type_ in enumerate(consumers):
            user = make("U%d" % i)
            user._type = type_
            for slot in range(3):
                producer = c if slot == position else make("P%d_%d" % (i, slot))
                user.input_ops.append(producer)
            c.output_ops.append(user)
        return c
    return build


@pytest.mark.parametrize("consumers, position, written", [
    ([], 1, False),
    (["MatMul"], 1, False),
    (["MatMul"], 0, True),
    (["Conv2D", "Add"], 1, True),
    (["Conv2DAdd"], 2, False),
    (["Conv2DAdd"], 1, False),
    (["DepthwiseConv2dNative", "BatchMatMul"], 1, False),
])
def test_constant_data_written_only_when_read(ops, const_graph, native_image, consumers, position, written):
    c = const_graph(consumers, position)
    c._calc_prepared_addr()
    _, _, data, _ = native_image.flush()
    if written:
        assert c.resident_mem and len(data) == 1 and data[0]["offset"] == c.addr_para.cpu_offs
        assert list(data[0]["values"]) == list(ops.float32_to_floattype(c.value))
        assert (c.addr_para.cpu_size, c.addr_para.npu_offs) == (12, -1)
    else:
        assert data == []
        a = c.addr_para
        assert (a.cpu_offs, a.common_offs, a.npu_offs, a.cpu_size, a.common_size, a.npu_size) == (-1, -1, -1, 0, 0, 0)


def test_weight_consumer_compared_with_its_own_leaf(ops, make, const_graph, native_image):
    c = const_graph([])
    for name in ("R1", "R2"):
        r = make(name)
        r.reference_register(c)
        conv = make("conv_" + name)
        conv._type = "Conv2D"
        conv.input_ops[:] = [make("x_" + name), r]
        r.output_ops.append(conv)
    c._calc_prepared_addr()
    _, _, data, _ = native_image.flush()
    assert data == []


def test_prepared_output_refused_before_placement(ops, const_graph, planner):
    c = const_graph([], io_type="out")
    c._resident_mem = False
    c._hard_value = "kept"
    with pytest.raises(AssertionError, match=r"^\[ERROR\] C Prepared OP should not be output OP$"):
        c._calc_prepared_addr()
    assert c.resident_mem is False and c._hard_value == "kept" and ends(planner) == (0, 0, 0, 0)


def test_native_cells_are_views_of_the_operators_own_records(ops, make):
    """The tail cell and the vacancy records are the operator's own memory: every view
    shows one write, a view keeps its operator alive, and assigning copies a record in."""
    import gc
    op = make("OP")
    cell, info = op.tail_cmd_offset, op.vacancy_info
    assert type(cell) is ctypes.c_int32 and cell.value == -1
    assert type(info) is ops.VacancyInfo and type(op._vacancy_data) is ops.VacancyData
    cell.value = 64
    info.op_offset = 96
    assert op._tail_cmd_offset.value == 64 and op.vacancy_info.op_offset == 96
    op._tail_cmd_offset = 8                       # a number into the cell
    assert cell.value == 8
    given = ops.VacancyInfo()
    given.op_offset, given.op_input_ops_base_offset = 12, 40
    op._vacancy_info = given                      # a record copied in, not kept
    given.op_offset = 0
    assert (info.op_offset, info.op_input_ops_base_offset) == (12, 40)
    with pytest.raises(TypeError, match="native record"):
        op._vacancy_data = ops.VacancyInfo()      # another record's layout
    with pytest.raises(ValueError, match="beyond 32 bits"):
        op._tail_cmd_offset = 1 << 31
    del op
    gc.collect()
    assert cell.value == 8 and info.op_offset == 12   # the views hold the operator's memory alive
