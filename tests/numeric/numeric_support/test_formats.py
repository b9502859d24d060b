import math

import numpy as np
import pytest

import npu_compiler.d180.numeric_support as ns


@pytest.mark.parametrize("fmt, size", [("int8", 1), ("int16", 2), ("fp16", 2)])
def test_get_format_size(fmt, size):
    assert ns.get_format_size(fmt) == size


@pytest.mark.parametrize("fmt", ["fp32", "FP16", ""])
def test_get_format_size_unknown(fmt):
    with pytest.raises(AssertionError, match=r"^\[ERROR\] format %s not supported$" % fmt):
        ns.get_format_size(fmt)


def test_get_op_unit_channel(config):
    config.OP_INT16_UNIT_CHANNEL, config.OP_INT8_UNIT_CHANNEL, config.OP_FP16_UNIT_CHANNEL = 32, 100, 64
    assert ns.get_op_unit_channel() == 128
    assert ns.get_op_unit_channel("int8", "fp16") == 64
    assert ns.get_op_unit_channel("int8") == 100
    assert ns.get_op_unit_channel("int8", "int16", "fp16") == 32
    assert ns.get_op_unit_channel("int8", "bogus") == 100   # an unknown name after a known one changes nothing
    config.OP_INT16_UNIT_CHANNEL = config.OP_INT8_UNIT_CHANNEL = config.OP_FP16_UNIT_CHANNEL = 256
    assert ns.get_op_unit_channel("int8", "fp16", "int16") == 128   # never above 128


def test_get_op_unit_channel_refusals():
    with pytest.raises(AssertionError, match="format bogus not supported"):
        ns.get_op_unit_channel("bogus", "int8")
    with pytest.raises(TypeError):
        ns.get_op_unit_channel(data_format="int8")


@pytest.mark.parametrize("value, scale, bits, expected", [
    ([0.5, 1.5, 2.5, -0.5, -2.5], 1.0, 8, [0, 2, 2, 0, -2]),
    ([300.0, -300.0], 1.0, 8, [127, -128]),
    ([300.0, -40000.0], 1.0, 16, [300, -32768]),
    ([127.5, -128.5], 1.0, 8, [127, -128]),
    ([1.0, 2.0], 0, 8, [1, 2]),
    ([1.0], 0.5, 8, [2]),
    ([math.nan, math.inf, -math.inf], 1.0, 8, [127, 127, -128]),
    ([], 0.5, 8, []),
    (np.array([0.25, -0.75], dtype=np.float32), 0.5, 8, [0, -2]),
    ((3, 4), 2, 16, [2, 2]),
])
def test_float32_to_quant(value, scale, bits, expected):
    result = ns.float32_to_quant(value, scale, bits)
    assert result == expected
    assert all(type(v) is int for v in result)


@pytest.mark.parametrize("value", [None, 5, [1.0, "x"], [None]])
def test_float32_to_quant_needs_numbers(value):
    with pytest.raises(TypeError):
        ns.float32_to_quant(value, 1.0, 8)


def test_convert_from_float32():
    v = [0.3, -1.7, 2.5]
    assert ns.convert_from_float32(v, 0.5, "int8") == ns.float32_to_quant(v, 0.5, 8)
    assert ns.convert_from_float32(v, 0.5, "int16") == ns.float32_to_quant(v, 0.5, 16)
    assert ns.convert_from_float32([[1.0, 2.0]], 123.0, "fp16") == [[0x3C00, 0x4000]]
    with pytest.raises(AssertionError, match=r"\[BUG\].*fp32"):
        ns.convert_from_float32(v, 1.0, "fp32")


@pytest.mark.parametrize("value, bits", [
    (1.0, 0x3F800000), (-0.0, 0x80000000), (0.1, 0x3DCCCCCD), (math.inf, 0x7F800000),
    (1e300, 0x7F800000), (-1e300, 0xFF800000), (3, 0x40400000),
])
def test_float_to_uint(value, bits):
    assert ns.float_to_uint(value) == bits


RECORDS = [{"id": 3, "scale": 0.1, "format": "int8"},
           {"id": 5, "scale": 0.2, "format": "int16"},
           {"id": 5, "scale": 0.3, "format": "fp16"}]


def test_lookup_by_id():
    assert ns.get_format_by_id(RECORDS, 5) == "int16"
    assert ns.get_scale_by_id(RECORDS, 3) == 0.1
    with pytest.raises(IndexError):
        ns.get_format_by_id(RECORDS, 7)
    with pytest.raises(KeyError):
        ns.get_scale_by_id(RECORDS + [{"scale": 1.0}], 3)   # every record needs an "id"
    with pytest.raises(KeyError):
        ns.get_scale_by_id([{"id": 1}], 1)
