import pytest

import npu_compiler.v150.flop_count as fc

NHWC = {"data_format": "NHWC"}
NCHW = {"data_format": "NCHW"}


@pytest.mark.parametrize("shape0, shape1, result", [
    ([2, 3, 4], [4], [2, 3, 4]), ([4], [2, 3, 4], [2, 3, 4]), ([1, 3], [5, 1], [5, 3]), ([], [], []),
    ([], [2, 3], [2, 3]), ([0, 3], [5, 3], [5, 3]), ([0], [0], [0]), ([0, 7, 3], [3], [0, 7, 3]),
    ((2, 3), (2, 3), [2, 3]),
])
def test_broadcast_shape(shape0, shape1, result):
    assert fc._get_broadcast_shape(shape0, shape1) == result


@pytest.mark.parametrize("shape0, shape1", [([2, 3], [4, 3]), ([-1], [3])])
def test_broadcast_refused(shape0, shape1):
    with pytest.raises(ValueError, match=r"^\[ERROR\] Broadcasting error$"):
        fc._get_broadcast_shape(shape0, shape1)
    with pytest.raises(ValueError, match=r"^\[ERROR\] Broadcasting error$"):
        fc.flops_arithmetic([shape0, shape1], None, {})


@pytest.mark.parametrize("pair, count", [
    (([2, 3, 4], [4]), 24), (([1, 3], [5, 1]), 15), (([], []), 1), (([0, 7, 3], [3]), 1)])
def test_flops_arith(pair, count):
    assert fc._flops_arith(pair[0], pair[1], "ignored") == count


@pytest.mark.parametrize("formula, shapes, count", [
    ("flops_sqrt", [[2, 3]], 6), ("flops_rsqrt", [[2, 3]], 12), ("flops_square", [[7]], 7),
    ("flops_negative", [[2, 5], [9]], 10), ("flops_log", [[4]], 4), ("flops_reciprocal", [[3, 3]], 9),
    ("flops_batch_normal", [[1, 4, 4, 2]], 32),
    ("flops_sqrt", [[]], 1), ("flops_square", [[0]], 1), ("flops_log", [[4, 0, 2]], 1), ("flops_rsqrt", [[4, 0, 2]], 2),
    ("flops_squared_difference", [[2, 3], [3]], 12), ("flops_biasadd", [[1, 8, 8, 16], [16]], 1024),
    ("flops_arithmetic", [[2, 3], [3], [99, 99]], 6),
])
def test_element_wise(formula, shapes, count):
    assert getattr(fc, formula)(shapes, [123], {"ignored": 1}) == count


def test_two_input_formula_needs_two_shapes():
    with pytest.raises(IndexError):
        fc.flops_arithmetic([[2, 3]], [2, 3], {})


@pytest.mark.parametrize("formula, shapes, out_shape, attrs, count", [
    ("flops_matmul", [[4, 8], [8, 16]], [4, 16], {}, 1024),
    ("flops_matmul_biasadd", [[4, 8], [8, 16]], [4, 16], {}, 1040),
    ("flops_matmul", [[2, 3, 4], [2, 4, 5]], None, {}, 48),
    ("flops_conv2d", [[1, 10, 10, 3], [3, 3, 3, 16]], [1, 8, 8, 16], NHWC, 55296),
    ("flops_conv2d", [[1, 3, 10, 10], [3, 3, 3, 16]], [1, 16, 8, 8], NCHW, 55296),
    ("flops_conv2d", [[1, 10, 10, 3], [3, 3, 3, 16]], [1, 8, 8, 999], NHWC, 55296),
    ("flops_conv2d", [None, [3, 3, 3, 16]], [1, 8, 8, None], {"data_format": b"NHWC"}, 55296),
    ("flops_conv2d_biasadd", [[1, 10, 10, 3], [3, 3, 3, 16]], [1, 8, 8, 16], NHWC, 55296 + 1024),
    ("flops_ds_conv2d", [[1, 6, 6, 8], [3, 3, 8, 2]], [1, 4, 4, 16], NHWC, 4608),
    ("flops_ds_conv2d_biasadd", [[1, 6, 6, 8], [3, 3, 8, 2]], [1, 4, 4, 16], NHWC, 4864),
    ("flops_pool", [1, 8, 8, 8], [1, 4, 4, 8], {"data_format": "NHWC", "pool_size": [1, 2, 2, 1]}, 512),
    ("flops_pool", [1, 8, 8, 8], [1, 8, 4, 4], {"data_format": "NCHW", "pool_size": [1, 2, 2, 1]}, 512),
    ("flops_pool", [1, 8, 8, 8], [1, 8, 4, 4], {"data_format": "NCHW", "pool_size": [1, 1, 2, 2]}, 256),
    ("flops_reduce", [2, 3, 4], None, {"axis": -1}, 18),
    ("flops_reduce", [2, 3, 4], None, {"axis": [1, 2]}, 22),
    ("flops_reduce", [2, 3, 4], None, {"axis": [0, 1, 2]}, 23),
    ("flops_reduce", [2, 3, 4], None, {"axis": []}, 0),
    ("flops_reduce", [2, 3, 4, 5], None, {"axis": [1, 2]}, 110),
    ("flops_reduce", [2, 3, 4, 5], None, {"axis": [2, 1]}, 112),
    ("flops_reduce", [1, 7, 7, 64], None, {"axis": [1, 2]}, 3072),
    ("flops_reduce", [2, 3, 4], None, {"axis": 5}, 24),
    ("flops_reduce", [2, 3, 4], None, {"axis": -4}, 24),
    ("flops_reduce", [2, 1, 4], None, {"axis": (1,)}, 0),
])
def test_compute_formulas(formula, shapes, out_shape, attrs, count):
    assert getattr(fc, formula)(shapes, out_shape, attrs) == count


@pytest.mark.parametrize("formula, shapes, out_shape, attrs", [
    ("flops_conv2d", [[1], [3, 3, 3, 16]], [1, 8, 8, 16], {"data_format": "NDHWC"}),
    ("flops_ds_conv2d_biasadd", [[1], [3, 3, 3, 16]], [1, 8, 8, 16], {"data_format": None}),
    ("flops_pool", [1], [1, 4, 4, 8], {"data_format": "nhwc", "pool_size": [1, 2, 2, 1]}),
])
def test_unsupported_layout(formula, shapes, out_shape, attrs):
    with pytest.raises(ValueError, match="^Unsupported data format!$"):
        getattr(fc, formula)(shapes, out_shape, attrs)


@pytest.mark.parametrize("formula, shapes, out_shape, attrs, error", [
    ("flops_conv2d", [[1], [3, 3, 3, 16]], [1, 8, 8, 16], {}, KeyError),
    ("flops_pool", [1], [1, 4, 4, 8], {"data_format": "NHWC"}, KeyError),
    ("flops_reduce", [2, 3], None, {}, KeyError),
    ("flops_reduce", [2, 3], None, {"axis": "x"}, TypeError),
    ("flops_conv2d", [[1]], [1, 8, 8, 16], NHWC, IndexError),
    ("flops_matmul", [[4], [8, 16]], None, {}, IndexError),
    ("flops_conv2d", [[1], [3, 3, 3, 16]], [1, None, 8, 16], NHWC, TypeError),
])
def test_failures(formula, shapes, out_shape, attrs, error):
    with pytest.raises(error):
        getattr(fc, formula)(shapes, out_shape, attrs)


def test_large_counts_do_not_wrap():
    with pytest.raises(OverflowError):
        fc.flops_matmul([[2 ** 40, 2 ** 20], [1, 2 ** 10]], None, {})
