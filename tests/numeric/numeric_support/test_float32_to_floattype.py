import ctypes

import numpy as np
import pytest

import npu_compiler.d180.numeric_support as ns


VALUES = [1.0, -2.5, 0.1, 65520.0, 1e-8, 3.0000001]


def fp16_bits(v):
    with np.errstate(over="ignore"):
        return int(np.float32(v).astype(np.float16).view(np.uint16))


@pytest.mark.parametrize("element, convert", [
    (ctypes.c_uint16, fp16_bits),
    (ctypes.c_float, lambda v: float(np.float32(v))),
])
def test_numbers_and_lists_in_the_configured_element_type(config, element, convert):
    config.CTYPES_FLOAT = element
    expected = [convert(v) for v in VALUES]
    assert ns.float32_to_floattype(VALUES) == expected
    assert ns.float32_to_floattype(tuple(VALUES)) == expected
    assert [ns.float32_to_floattype(v) for v in VALUES] == expected
    assert type(ns.float32_to_floattype(1)) is type(expected[0])
    assert ns.float32_to_floattype([]) == []


@pytest.mark.parametrize("element", [ctypes.c_double, ctypes.c_int16, None])
def test_other_element_types_are_refused(config, element):
    config.CTYPES_FLOAT = element
    with pytest.raises(AssertionError, match=r"^\[ERROR\] Config.CTYPES_FLOAT must be ctypes.c_uint16 or ctypes.c_float$"):
        ns.float32_to_floattype(1.0)
