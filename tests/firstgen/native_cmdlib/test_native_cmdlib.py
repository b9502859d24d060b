import ctypes
import os
import shutil

import numpy as np
import pytest

import npu_compiler
import npu_compiler.d100.native_cmdlib as nc

NRE_ONLY = ["tessel_addscalar", "tessel_subscalar", "tessel_square"]


def bindings(module):
    return [n for n in dir(module) if n.startswith("tessel_") and n != "tessel_load_firmware"]


def test_library_and_firmware_paths():
    base = os.path.dirname(os.path.abspath(npu_compiler.d100.__file__))
    assert nc.lib_path == base + "/gen_cmd/output/libnpu_compiler_nre.so"
    assert nc.fw_path == base + "/gen_cmd/fw/"
    assert nc.oper.path == nc.lib_path


def test_constants():
    assert (nc.MCU_ADDR, nc.CPU_COMMON_ADDR, nc.NPU_ADDR, nc.CPU_IN_ADDR, nc.CPU_OUT_ADDR, nc.CPU_SEC_AXI_ADDR) == \
        (0, 1, 2, 3, 4, 9)
    assert (nc.EXP_BITS, nc.MACLARIN_SPAN_LEN, nc.MACLARIN_PARA_LEN) == (5, 4, 12)
    assert (nc.LIMITED_DOWN_SAMPLE_UNIT_SIZE, nc.LIMITED_CONV2D_COL_BIAS, nc.MAX_INPUT_OPS_NUM) == (124, 65535, 8)
    assert (nc.BATCH_FLAGS_SKIP, nc.BATCH_FLAGS_NORMAL, nc.BATCH_FLAGS_SKIP_ZERO, nc.BATCH_FLAGS_NORMAL_ZERO) == \
        (0, 1, 2, 3)
    assert (nc.POOL_MAX, nc.POOL_MIN, nc.POOL_SUM, nc.POOL_AVG) == (0, 1, 2, 3)
    assert (nc.LINEAR, nc.TRIANGLE, nc.GAUSSIAN) == (0, 1, 2)
    assert nc.CTYPES_INT is ctypes.c_int32 and nc.CTYPES_UINT is ctypes.c_uint32


def test_all_entry_points_are_bound_with_nre():
    names = bindings(nc)
    assert len(names) == 45 and set(NRE_ONLY) <= set(names)
    assert nc.tessel_onemultipilier.symbol == "TESSEL_CMD_OneMultiplier"
    assert nc.tessel_float_32_to_16.symbol == "TESSEL_PARA_32_TO_16"


def test_patch_answers_not_available_and_commands_need_an_image(nc):
    content = nc.CmdContent(0, 0, ctypes.pointer(ctypes.c_int32(-1)))
    assert nc.tessel_patch(nc.CmdOpInfo(), 0) == -3
    assert nc.tessel_vector_copy(nc.CmdVector(3, 0, 1), nc.CmdVector(4, 0, 1), ctypes.byref(content)) == -4


def test_conversions_on_ctypes_and_numpy_buffers():
    src = (nc.CTYPES_UINT * 3)(0x3F800000, 0xC0200000, 0x7F800000)
    dst = (ctypes.c_uint16 * 3)()
    assert nc.tessel_float_32_to_16(src, dst, 3, nc.EXP_BITS) == 0
    assert list(dst) == [0x3C00, 0xC100, 0x7C00]
    back = np.zeros(3, dtype=np.uint32)
    assert nc.tessel_float_16_to_32(dst, back, 3, 5) == 0
    assert list(back) == [0x3F800000, 0xC0200000, 0x7F800000]


@pytest.mark.parametrize("args, error, match", [
    ((np.zeros(2, np.float32), np.zeros(2, np.uint16), 2, 5), TypeError, "argument 1"),
    ((np.zeros(2, np.uint32), np.zeros(2, np.uint32), 2, 5), TypeError, "argument 2"),
    ((np.zeros(2, np.uint32), np.zeros(2, np.uint16).view(np.int16), 2, 5), TypeError, "argument 2"),
    (([1, 2], np.zeros(2, np.uint16), 2, 5), TypeError, "argument 1"),
    ((np.zeros(2, np.uint32), np.zeros(2, np.uint16), 3, 5), ValueError, "exceeds the buffers"),
    ((np.zeros(2, np.uint32), np.zeros(2, np.uint16), 2 ** 31, 5), OverflowError, "argument 3"),
    ((np.zeros(2, np.uint32), np.zeros(2, np.uint16), 2), TypeError, "exactly 4 arguments"),
])
def test_conversion_arguments_are_checked_before_the_call(args, error, match):
    with pytest.raises(error, match=match):
        nc.tessel_float_32_to_16(*args)


def test_read_only_destination_is_refused():
    dst = np.zeros(2, np.uint16)
    dst.flags.writeable = False
    with pytest.raises(TypeError, match="argument 2"):
        nc.tessel_float_32_to_16(np.zeros(2, np.uint32), dst, 2, 5)


@pytest.mark.parametrize("n, exp_bits, status", [(-1, 5, -1), (2, 8, -2), (0, 5, 0)])
def test_native_status_is_returned_unchanged(n, exp_bits, status):
    assert nc.tessel_float_32_to_16(np.zeros(2, np.uint32), np.zeros(2, np.uint16), n, exp_bits) == status


COUNT = ("import npu_compiler.d100.config as c; c.Config.NRE = %s; import npu_compiler.d100.native_cmdlib as m; "
         "print(m.lib_path.rsplit('/', 1)[1], len([n for n in dir(m) if n.startswith('tessel_') and "
         "n != 'tessel_load_firmware']), "
         "hasattr(m, 'tessel_square'))")


@pytest.mark.parametrize("nre, expected", [
    ("True", "libnpu_compiler_nre.so 45 True"),
    ("1", "libnpu_compiler_nre.so 45 True"),
    ("False", "libnpu_compiler_mpw.so 42 False"),
    ("0", "libnpu_compiler_mpw.so 42 False"),
    ("''", "libnpu_compiler_mpw.so 42 False"),
])
def test_variant_follows_config_nre(python, nre, expected):
    result = python(COUNT % nre)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == expected


@pytest.fixture
def package_copy(tmp_path):
    """A copy of the installed package whose library files a test may remove or replace."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(npu_compiler.__file__)))
    shutil.copytree(os.path.join(root, "npu_compiler"), tmp_path / "npu_compiler",
                    ignore=shutil.ignore_patterns("__pycache__"))
    return tmp_path


def test_missing_library_fails_the_import(python, package_copy):
    os.remove(package_copy / "npu_compiler/d100/gen_cmd/output/libnpu_compiler_nre.so")
    result = python("import npu_compiler.d180.numeric_support", pythonpath=str(package_copy))
    assert result.returncode != 0
    assert "OSError" in result.stderr and "libnpu_compiler_nre.so" in result.stderr


def test_mpw_library_serves_only_without_nre(python, package_copy):
    output = package_copy / "npu_compiler/d100/gen_cmd/output"
    shutil.copy(output / "libnpu_compiler_mpw.so", output / "libnpu_compiler_nre.so")
    failed = python("import npu_compiler.d100.native_cmdlib", pythonpath=str(package_copy))
    assert failed.returncode != 0 and "TESSEL_CMD_AddScalar" in failed.stderr
    loaded = python(COUNT % "False", pythonpath=str(package_copy))
    assert loaded.returncode == 0 and loaded.stdout.strip() == "libnpu_compiler_mpw.so 42 False"
