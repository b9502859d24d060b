"""The image's three sections, written by the library and printed by native_image."""
import ctypes
import subprocess
import sys

import numpy as np

from npu_compiler.platform import native_image


def write_small_image(nc, image):
    v = nc.CmdVector(nc.CPU_IN_ADDR, 0, 4)
    assert nc.tessel_vector_copy(v, nc.CmdVector(nc.CPU_OUT_ADDR, 0, 4), image.content(0)) == 32
    shape = (ctypes.c_int32 * 2)(2, 2)
    inputs = (ctypes.c_int32 * 1)(0)
    assert nc.tessel_writeop(ctypes.byref(nc.CmdCommonOp(0, 10001, 0, None, 0, 2, shape, 0, None, 0, 3))) == 0
    assert nc.tessel_writeop(ctypes.byref(nc.CmdCommonOp(1, 10002, 1, inputs, 0, 2, shape, 0, None, 0, 4))) == 0
    info = nc.VacancyInfo()
    assert nc.tessel_cmd_get_vacancy_info(ctypes.byref(info)) == 0
    fill = nc.VacancyData()
    fill.op_input_ops_num, fill.op_offset_addr[0], fill.op_input_ops_offset[0] = 1, info.op_input_ops_base_offset, 0
    assert nc.tessel_cmd_fill_vacancy_data(ctypes.byref(fill)) == 0
    values = (ctypes.c_uint16 * 3)(0x3C00, 0x4000, 0xC000)
    assert nc.tessel_const(ctypes.byref(nc.CmdVector(nc.CPU_COMMON_ADDR, 8, 3,
                                                     ctypes.cast(values, ctypes.POINTER(ctypes.c_uint16))))) == 0
    return image.flush()


def test_sections_decode(nc, native_image):
    commands, records, data, area = write_small_image(nc, native_image)
    assert area == 32 and [c["kind"] for c in commands] == ["VECTOR_COPY"]
    assert [(r["op_id"], r["input_ops_id"], r["inputs"], r["shape"]) for r in records] == \
        [(0, [], [], [2, 2]), (1, [0], [0], [2, 2])]
    assert len(data) == 1 and data[0]["offset"] == 8 and list(data[0]["values"]) == [0x3C00, 0x4000, 0xC000]


def test_printed_from_the_command_line(nc, native_image):
    write_small_image(nc, native_image)
    result = subprocess.run([sys.executable, "-m", "npu_compiler.platform.native_image", native_image.directory],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "commands: 1" and "VECTOR_COPY" in lines[1] and "source=CPU_IN@0[4]" in lines[1]
    assert "records: 2" in lines and "initial data: 1" in lines
    assert lines[-1].strip() == "CPU_COMMON@8: 3 values 3c00 4000 c000"


def test_a_damaged_section_is_an_error(tmp_path, capsys):
    for name, content in zip(native_image.FILE_NAMES, (np.array([0x07000001], "<u4").tobytes(), b"", b"")):
        (tmp_path / name).write_bytes(content)
    assert native_image.main([str(tmp_path)]) == 1
    assert capsys.readouterr().err.startswith("[ERROR] no command at byte 0")
    assert native_image.main([]) == 2
