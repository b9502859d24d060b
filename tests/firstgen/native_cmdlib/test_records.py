"""The records that cross the native boundary and the native configuration record."""
import ctypes

import pytest


@pytest.mark.parametrize("record, size, offsets", [
    ("CmdContent", 16, {"append": 4, "tail_cmd_offset": 8}),
    ("CmdVector", 24, {"length": 8, "data": 16}),
    ("CmdMatrix", 24, {"col": 12, "data": 16}),
    ("CmdArray4D", 32, {"dims": 8, "data": 24}),
    ("CmdTensor", 32, {"shape": 8, "dim": 16, "data": 24}),
    ("MaclaurinParaHead", 8, {"index": 4}),
    ("MaclaurinPara", 168, {"span": 8, "p_value": 16, "rank": 160, "offset": 164}),
    ("CmdNpuUnitSize", 16, {"second_axi_sram": 12}),
    ("CmdConfig", 44, {"secure_enable": 16, "space_optimize": 40}),
    ("CmdCommonOp", 64, {"input_ops_id": 16, "shape": 32, "attr": 48, "addr_type": 60}),
    ("CmdBiasInfo", 16, {"offset_col": 12}),
    ("CmdFlushInfo", 4, {"tmp_content_size": 0}),
    ("VacancyInfo", 140, {"op_input_ops_index": 12}),
    ("VacancyData", 396, {"op_attr_size": 132, "op_offset_addr": 140, "op_input_ops_offset": 268}),
    ("CmdOpInfo", 16, {"patch_size": 12}),
])
def test_record_sizes_and_offsets(nc, record, size, offsets):
    cls = getattr(nc, record)
    assert ctypes.sizeof(cls) == size
    assert {name: getattr(cls, name).offset for name in offsets} == offsets


def test_records_take_values_by_position_and_read_them_back(nc):
    tail = ctypes.c_int32(-1)
    content = nc.CmdContent(128, 1, ctypes.pointer(tail))
    assert (content.offset, content.append, content.tail_cmd_offset.contents.value) == (128, 1, -1)
    dims = nc.CmdArray4D(nc.CPU_IN_ADDR, 8, (ctypes.c_int32 * 4)(1, 2, 3, 4))
    assert list(dims.dims) == [1, 2, 3, 4] and not dims.data
    config = nc.CmdConfig(nc.CmdNpuUnitSize(32, 32, 64, 0), 1)
    assert (config.unit_size.maclaurin, config.secure_enable, config.space_optimize) == (64, 1, 0)
    assert nc.CmdVector.data.size == 8 and nc.CmdVector._fields_[3][1]._type_ is ctypes.c_uint16
    with pytest.raises(TypeError):
        nc.CmdVector(1, 0, 4, (ctypes.c_float * 4)())  # data of another element type
    with pytest.raises(TypeError):
        nc.CmdArray4D(3, 0, (ctypes.c_int32 * 3)(1, 2, 3))  # dims of another length
    with pytest.raises(TypeError):
        nc.CmdTensor(0, 0, (ctypes.c_uint32 * 2)(1, 2), 2)  # shape of another element type


ELEMENT = ("import ctypes, npu_compiler.d100.config as c; c.Config.CTYPES_FLOAT = %s; "
           "import npu_compiler.d100.native_cmdlib as m; "
           "print(ctypes.sizeof(m.MaclaurinPara), m.MaclaurinPara.p_value.offset, "
           "m.MaclaurinPara._fields_[2][1]._type_.__name__, m.MaclaurinPara._fields_[3][1]._type_.__name__, "
           "m.CmdMatrix._fields_[4][1]._type_.__name__)")


def test_element_type_is_read_when_the_records_are_declared(python):
    result = python(ELEMENT % "ctypes.c_float")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["176", "24", "c_float", "c_float", "c_float"]
    refused = python(ELEMENT % "int")
    assert refused.returncode != 0 and "TypeError" in refused.stderr


@pytest.mark.parametrize("settings, expected", [
    ({"NPU_UNIT": "NPU16"}, {"unit": (16, 16, 16, 0)}),
    ({"NPU_UNIT": "NPU32"}, {"unit": (32, 32, 64, 0)}),
    ({"NPU_UNIT": "NPU64"}, {"unit": (64, 64, 64, 32768)}),
    ({"FIX_CACHE": 1, "NRE": 0}, {"fix_cache": 1}),
    ({"FIX_CACHE": True, "NRE": True}, {"fix_cache": 0}),
    ({"FIX_CACHE": 2, "NRE": 0}, {"fix_cache": 0}),
    ({"SECURE_ENABLE": 5}, {"secure_enable": 1}),
    ({"SECURE_ENABLE": ""}, {"secure_enable": 0}),
    ({"COMPRESS_TYPE": "gaussian"}, {"compress_type": 0}),
    ({"COMPRESS_TYPE": "GAUSSIAN", "COMPRESS_ENABLE": False}, {"compress_type": 2, "compress_quant_bits": 0}),
    ({"COMPRESS_TYPE": "TRIANGLE", "COMPRESS_ENABLE": True, "COMPRESS_QUANT_BITS": 4},
     {"compress_type": 1, "compress_quant_bits": 4}),
    ({"FLOAT16_ENABLE": True, "FLOAT16_EXP_BITS": 6}, {"float16_exp_bits": 6}),
    ({"FLOAT16_ENABLE": 0, "FLOAT16_EXP_BITS": 6}, {"float16_exp_bits": 0}),
    ({"QUANT_BLOCK_SIZE": 32, "SPACE_OPTIMIZATION": True}, {"quant_block_size": 32, "space_optimize": 1}),
])
def test_get_cmd_para_reads_config_afresh(nc, config, settings, expected):
    for name, value in settings.items():
        setattr(config, name, value)
    record = nc.get_cmd_para()
    assert isinstance(record, nc.CmdConfig)
    for name, value in expected.items():
        got = tuple(getattr(record.unit_size, f) for f in ("col", "row", "maclaurin", "second_axi_sram")) \
            if name == "unit" else getattr(record, name)
        assert got == value, name


def test_switched_off_settings_are_not_read(nc, config):
    config.COMPRESS_ENABLE, config.FLOAT16_ENABLE, config.FIX_CACHE = False, False, False
    for name in ("COMPRESS_QUANT_BITS", "FLOAT16_EXP_BITS", "NRE"):
        delattr(config, name)
    record = nc.get_cmd_para()
    assert (record.compress_quant_bits, record.float16_exp_bits, record.fix_cache) == (0, 0, 0)


@pytest.mark.parametrize("unit", ["npu64", "", None, 64])
def test_unknown_npu_unit_is_refused(nc, config, unit):
    config.NPU_UNIT = unit
    with pytest.raises(AssertionError, match=r"^\[ERROR\] The options for the NPU_UNIT parameter in the Config "
                                             r"file are \[NPU16, NPU32, NPU64\]\.$"):
        nc.get_cmd_para()


def test_fractional_integer_setting_fails_the_record(nc, config):
    config.QUANT_BLOCK_SIZE = 1.5
    with pytest.raises(TypeError):
        nc.get_cmd_para()
