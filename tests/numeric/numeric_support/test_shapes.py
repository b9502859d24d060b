import numpy as np
import pytest

import npu_compiler.d180.numeric_support as ns


@pytest.mark.parametrize("fn, args, expected", [
    (ns.align_4B, (0,), 0), (ns.align_4B, (1,), 4), (ns.align_4B, (4,), 4), (ns.align_4B, (5,), 8),
    (ns.align_8B, (9,), 16), (ns.align_8B, (16,), 16),
    (ns.ceil_align, (-5, 4), -4), (ns.ceil_align, (7, 1), 7), (ns.ceil_align, (10, 3), 12),
    (ns.ceil_align, (np.int64(10), 4), 12),
])
def test_alignment(fn, args, expected):
    assert fn(*args) == expected


def test_ceil_align_by_zero():
    with pytest.raises(ZeroDivisionError):
        ns.ceil_align(5, 0)


@pytest.mark.parametrize("x, y", [(-2 ** 63 + 2, -1), (5, -2 ** 63), (2 ** 63 - 1, 2), (-2 ** 63, -5)])
def test_ceil_align_outside_64_bits_is_refused(x, y):
    # Rounding steps that leave 64-bit integers are refused, never trapped or wrapped.
    with pytest.raises(OverflowError, match=r"ceil_align\(%d, %d\): the rounding does not fit" % (x, y)):
        ns.ceil_align(x, y)


@pytest.mark.parametrize("shape, expected", [
    ([], 1), ([0], 1), ([5], 5), ([2, 3, 4], 24), ([2, 0, 3], 1), ([-1, 4], -4), ((3, 4), 12),
    ([2 ** 31, 2 ** 31], 2 ** 62),
])
def test_get_shape_num(shape, expected):
    assert ns.get_shape_num(shape) == expected


@pytest.mark.parametrize("shape, expected", [
    ([], [1]), ([1, 3, 64], [3, 64]), ([1, 1, 64], [64]), ([1, 1, 1], [1]),
    ([3, 1, 64], [3, 1, 64]), ([64, 1], [64, 1]),
])
def test_simplify_shape_returns_a_new_list(shape, expected):
    result = ns.simplify_shape(shape)
    assert result == expected
    assert result is not shape


@pytest.mark.parametrize("input_shape, shape, expected", [
    ([3, 64], [1, 3, 64], False), ([64], [2, 3, 64], True), ([], [1], False), ([], [2], True),
    ([1, 3, 64], [3, 64], True), ([2, 3], [2, 3], False),
])
def test_need_broadcast(input_shape, shape, expected):
    assert ns.need_broadcast(input_shape, shape) is expected


@pytest.mark.parametrize("shape0, shape1, expected", [
    ([2, 3, 4], [4], [2, 3, 4]), ([4], [2, 3, 4], [2, 3, 4]), ([2, 1, 4], [3, 1], [2, 3, 4]),
    ([0, 5], [3, 5], [3, 5]), ([], [3], [3]), ([], [], []),
])
def test_get_broadcast_shape(shape0, shape1, expected):
    assert ns.get_broadcast_shape(shape0, shape1) == expected


@pytest.mark.parametrize("shape0, shape1", [([2, 3], [2, 4]), ([-1, 5], [3, 5])])
def test_incompatible_shapes(shape0, shape1):
    with pytest.raises(ValueError, match="^broadcasting error$"):
        ns.get_broadcast_shape(shape0, shape1)


@pytest.mark.parametrize("call", [
    lambda: ns.get_shape_num([2, "3"]),
    lambda: ns.get_shape_num([2, 1.5]),
    lambda: ns.get_shape_num("23"),
    lambda: ns.get_shape_num(None),
    lambda: ns.simplify_shape([1, None]),
    lambda: ns.need_broadcast([1], [[1]]),
    lambda: ns.get_broadcast_shape([2], ["x"]),
    lambda: ns.align_4B("4"),
])
def test_non_numeric_shapes_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_parameters_by_name():
    assert ns.get_broadcast_shape(shape0=[2, 1], shape1=[3]) == [2, 3]
    assert ns.ceil_align(x=5, y=4) == 8


def test_module_constants():
    assert (ns.UINT_SIZE, ns.F32_SIZE, ns.F16_SIZE, ns.INT16_SIZE, ns.INT8_SIZE, ns.EXP_BITS) == (4, 4, 2, 2, 1, 5)


def test_module_passes_on_the_native_names_and_config():
    from npu_compiler.d180.config import Config
    import npu_compiler.d180.native_cmdlib as native
    assert ns.Config is Config
    assert ns.tessel_float_32_to_16 is native.tessel_float_32_to_16
    assert ns.CTYPES_UINT is native.CTYPES_UINT
