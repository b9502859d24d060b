"""The axis orders and operand shapes the PyTorch operators take from numeric support."""
import numpy as np
import pytest
import torch

import npu_compiler.d180.numeric_support as ns

torch.set_num_threads(1)


@pytest.mark.parametrize("helper, shape, dims", [
    ("nhwc_to_nchw", [2, 5, 7, 3], (0, 3, 1, 2)),
    ("nchw_to_nhwc", [2, 3, 5, 7], (0, 2, 3, 1)),
    ("nxc_to_ncx", [2, 9, 4], (0, 2, 1)),
    ("ncx_to_nxc", [2, 4, 9], (0, 2, 1)),
])
def test_axis_orders_match_torch_permute(helper, shape, dims):
    given = list(shape)
    out = getattr(ns, helper)(given)
    assert out == list(torch.empty(shape).permute(dims).shape)
    assert given == shape  # the argument is not changed


@pytest.mark.parametrize("helper, shape", [("nhwc_to_nchw", [1, 3, 5]), ("nchw_to_nhwc", [1, 2, 3, 4, 5]),
                                           ("nxc_to_ncx", [1, 3]), ("ncx_to_nxc", [1, 2, 3, 4])])
def test_axis_orders_refuse_other_ranks(helper, shape):
    with pytest.raises(ValueError, match=helper):
        getattr(ns, helper)(shape)


@pytest.mark.parametrize("shape, vector, tensor", [
    ([1, 64], True, False), ([4, 64, 1, 1], True, True), ([1, 64, 8, 8], False, True), ([64], False, False),
])
def test_vector_and_tensor_shapes(shape, vector, tensor):
    assert (ns.is_vector(shape), ns.is_tensor(shape)) == (vector, tensor)


@pytest.mark.parametrize("in0, in1, large_first", [
    ([1, 8, 4, 4], [1, 8, 1, 1], True), ([1, 1, 1, 1], [1, 8, 4, 4], False), ([2, 3], [2, 3], True),
])
def test_large_and_small_operand(in0, in1, large_first):
    v0, v1 = np.zeros(in0), None
    large, small, large_value, small_value = ns.get_large_small_shape_value(in0, in1, v0, v1)
    assert (large, small) == ((in0, in1) if large_first else (in1, in0))
    assert (large_value is v0, small_value is v1) == ((True, True) if large_first else (False, False))
    # the small operand broadcasts against the large shape, as numpy adds it to zeros of that shape
    assert list((np.zeros(small) + np.zeros(large)).shape) == large


def test_operands_that_do_not_broadcast_are_refused():
    with pytest.raises(ValueError, match=r"\[ERROR\] operand shapes \[1, 3, 4, 4\] and \[1, 2, 4, 4\]"):
        ns.get_large_small_shape_value([1, 3, 4, 4], [1, 2, 4, 4], None, None)
