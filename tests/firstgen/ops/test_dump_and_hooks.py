"""The text form of an operator, the base hooks and the writing protocol."""
import numpy as np
import pytest


def test_new_operator_dump_line_by_line(make):
    make("A")
    op = make("B")
    lines = str(op).split("\n")
    assert lines == [
        "=" * 72,
        "name: 1    B",
        "type: -1   " + " " * 12 + " io_type: " + " " * 8 + " exe: unknown  prepared: False res_mem: True",
        "shape: None" + " " * 12 + " device: " + " " * 9 + " value: None",
        "input:",
        "output:",
        "cpu_offs:  0x-1      " + "     common_offs:  0x-1      " + "     npu_offs:  0x-1      ",
        "cpu_size:  0x0       " + "     common_size:  0x0       " + "     npu_size:  0x0       ",
        "cpu_type:    -1      " + "     tail_offset:  0x-1      " + "     next_npu:  0x-1      ",
        "exp_offs:  0x-1      " + "     expand_size:  0x-1      ",
        "=" * 72,
        "",
    ]


def test_dump_of_a_wired_operator(make, link):
    x, op, c = make("X", "OP", "C")
    link(x, op)
    link(op, c)
    op.reference_register(x)
    op._type, op._type_id, op._exe_info = "Div", 7, "exe"
    op._shape = [16, 64, 112, 112]
    op._value = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    op._priv_attr = [1, 16]
    op._extra_info = "note"
    op.addr_para.record(4096, -1, 32, 64, 0, 12)
    op.tail_cmd_offset.value = 255
    lines = str(op).split("\n")
    assert lines[1] == "name: 1    OP"
    assert lines[2].startswith("type: 7    Div          io_type:          exe: exe     ")
    assert lines[3] == "shape: [16, 64, 112, 112] device:           value: [1.0, 2.0, 3.0, 4.0, 5.0, '...']"
    assert lines[4:11] == ["ref_op: X 0", "input:", "      0    X", "output:", "      2    C",
                           "attr: 0x1, 0x10, ", "extra_info: note"]
    assert lines[11] == "cpu_offs:  0x1000         common_offs:  0x-1           npu_offs:  0x20      "
    assert lines[13].split("tail_offset:  0x")[1].startswith("ff      ")


@pytest.mark.parametrize("value, shown", [
    ([1, 2, 3, 4, 5], "[1, 2, 3, 4, 5]"),
    ([], "[]"),
    (0.25, "0.25"),
])
def test_dump_shows_short_values_whole(make, value, shown):
    op = make("OP")
    op._value = value
    assert str(op).split("\n")[3].endswith(" value: " + shown)


def listed(array):
    """A value as the operator's text lists it: numpy's list form, more than five items along
    the first dimension cut after five."""
    if array.ndim and len(array) > 5:
        return str([item.tolist() for item in array[:5]] + ["..."])
    return str(array.tolist())


FLOATS = [0.1, -0.0, 1e-5, 1e-4, 1e16, 1e15, 123456789.0, 3.4e38, 1 / 3, 2.5e-300, float("inf"), float("nan")]


@pytest.mark.parametrize("array", [
    np.array(FLOATS, dtype=np.float32),
    np.array([0.1, -0.0, 1e-5, 6e-8, 65504.0, 1 / 3, float("inf"), float("nan")], dtype=np.float16),
    np.array(FLOATS, dtype=np.float64),
    np.array(FLOATS[:5], dtype=np.float32).reshape(5, 1),
    np.arange(-3, 4, dtype=np.int32),
    np.array([2**40, -7, 0], dtype=np.int64),
    np.array([0, 255, 17], dtype=np.uint8),
    np.array([True, False, True]),
    np.linspace(-1, 1, 24, dtype=np.float32).reshape(2, 3, 4),
    np.linspace(-1, 1, 28, dtype=np.float32).reshape(7, 4),
    np.zeros((2, 0), dtype=np.float32),
], ids=["float32", "float16", "float64", "column", "int32", "int64", "uint8", "bool", "3-d", "rows cut", "empty rows"])
def test_dump_lists_an_array_value_as_numpy_does(make, array):
    op = make("OP")
    op._value = array
    assert str(op).split("\n")[3].split(" value: ", 1)[1] == listed(array)


def test_dump_needs_a_placed_operator(ops):
    with pytest.raises(ValueError):
        str(ops.OpsBase("loose", {}))


def test_base_hooks_answer_without_raising(make):
    op = make("OP")
    assert op.gen_shape() is True
    assert op.can_be_merged() is False and op.is_in_type() is False
    assert op.prepare_content() is None and op.zt_expand_ops() is None and op._calc_common_addr(0) is None
    assert op.remove_unused_ops() == []


@pytest.mark.parametrize("exe_info, written", [("exe", True), ("wait_exe", True), ("unknown", True),
                                                ("no_exe", False)])
def test_writing_protocol_calls_its_hooks(ops, make, monkeypatch, exe_info, written):
    calls = []

    class Writer(ops.OpsBase):
        def _calc_prepared_addr(self):
            calls.append("data")

        def _calc_common_addr(self, need_append):
            calls.append(("cmd", need_append))

        def _write_op_info(self):
            calls.append("info")

    monkeypatch.setattr(ops.Config, "NRE", False)
    op = make("W", cls=Writer)
    op.exe_info = exe_info
    op.write_op_data()
    op.write_op_cmd(1)
    op.write_op_info()
    assert calls == (["data", ("cmd", 1), "info"] if written else [])


@pytest.mark.parametrize("nre", [True, False])
def test_write_op_cmd_places_private_firmware_with_nre(ops, make, monkeypatch, native_image, nre):
    loader = ops.FirmwareLoader
    monkeypatch.setattr(ops.Config, "NRE", nre)
    monkeypatch.setattr(loader, "PRIVATE_FIRMWARE_OP_INFO", {})
    ops.MemoryPlanner.reset()
    try:
        op, plain = make("OP", "PLAIN")
        op._type, op._type_id, op._need_fw = "Transpose", ops.OptypeTable.get_op_type_id("Transpose"), True
        op.write_op_cmd(0)
        plain.write_op_cmd(0)  # a type without private firmware
        placed = loader.PRIVATE_FIRMWARE_OP_INFO
        if nre:
            assert list(placed) == [op.uid] and placed[op.uid][0] == 0
            assert ops.MemoryPlanner.get_addr("NPU_OFFS") > 0
            commands = native_image.flush()[0]
            assert [(c["offset"], c["append"]) for c in commands][0] == (0, 0)
        else:
            assert placed == {} and ops.MemoryPlanner.get_addr("NPU_OFFS") == 0
    finally:
        ops.MemoryPlanner.reset()
