"""Operators' values and their hardware form held as buffers: the host reads them as
read-only numpy arrays over the buffer, assigns lists and arrays into one, and the fp16
form matches numpy's own float16 rounding of the float32 values."""
import ctypes

import numpy as np
import pytest


@pytest.fixture
def tf():
    import tensorflow as module
    return module


def const(ops, tf, name, values, dtype="float32"):
    op = ops.OpsConst(name, {"value": tf.make_tensor_proto(np.asarray(values, dtype=dtype))})
    op.gen_op_id()
    assert op.gen_shape()
    op.prepare_content()
    return op


def fp16_codes(values):
    with np.errstate(over="ignore"):  # beyond the largest half: infinity, as the device takes it
        return np.asarray(values, np.float64).astype(np.float32).astype(np.float16).view(np.uint16)


def test_views_read_one_read_only_buffer(ops, tf):
    c = const(ops, tf, "c", [[1.0, 2.0], [3.0, 4.0]])
    assert c.value.dtype == np.float32 and c.value.shape == (4,)
    with pytest.raises(ValueError):
        c.value[0] = 9.0
    r = ops.OpsReshape("r", {})
    r.gen_op_id()
    r.input_ops[:] = [c, const(ops, tf, "s", [4], "int32")]
    assert r.gen_shape()
    r.prepare_content()
    assert np.shares_memory(r.value, c.value) and r.value.tolist() == [1.0, 2.0, 3.0, 4.0]
    r._value = c.value  # one of the operators' own arrays is shared, not copied
    assert np.shares_memory(r._value, c.value)


SOURCE = np.array([1.5, 2.5], np.float32)


@pytest.mark.parametrize("assigned, dtype, listed", [
    ([1, 2, 3], np.int64, [1, 2, 3]),
    ((1.5, 2), np.float64, [1.5, 2.0]),
    ([[1.0, 2.0]], np.float64, [[1.0, 2.0]]),
    ([True, False], np.bool_, [True, False]),
    (np.array([7, 8], np.uint16), np.uint16, [7, 8]),
    (np.array([1, 2], np.int32), np.int64, [1, 2]),
    (SOURCE, np.float32, [1.5, 2.5]),
    ([], np.float64, []),
])
def test_lists_and_arrays_are_taken_into_a_buffer(make, assigned, dtype, listed):
    op = make("OP")
    op._value = assigned
    held = op._value
    assert isinstance(held, np.ndarray) and held.dtype == dtype and held.tolist() == listed
    if isinstance(assigned, np.ndarray):
        assert not np.shares_memory(held, assigned)  # copied once: the host's array may change


@pytest.mark.parametrize("assigned", [[True, False], [[1, 2], [3, 4]], np.array([7, 8], np.uint16), SOURCE])
def test_our_arrays_assigned_back_share_their_buffer(make, assigned):
    first, second = make("FIRST", "SECOND")
    first._value = assigned
    held = first._value
    second._value = held
    again = second._value
    assert again is not held and np.shares_memory(again, held)
    assert again.dtype == held.dtype and again.shape == held.shape and again.tolist() == held.tolist()
    second._value = held.reshape(-1)  # seen in other dims: still the same buffer
    assert np.shares_memory(second._value, held) and second._value.shape == (held.size,)
    second._value = held[::2]  # part of it: copied
    assert not np.shares_memory(second._value, held)


@pytest.mark.parametrize("assigned", [None, 0.25, 3, "kept", [[1], [1, 2]], ["a", "b"], np.float32(2.0)])
def test_other_values_are_kept_as_given(make, assigned):
    op = make("OP")
    op._value = assigned
    assert op._value is assigned


@pytest.mark.parametrize("dtype", ["float32", "int32", "int64", "bool"])
def test_hard_value_is_numpys_float16_of_the_float32_values(ops, tf, dtype):
    rng = np.random.default_rng(0)
    edges = [0.0, -0.0, 1.0, 65504.0, 65520.0, -1e9, 6e-8, 1e-8, 1.0 + 2 ** -11, 3.0e-5]
    with np.errstate(over="ignore", invalid="ignore"):
        values = np.concatenate([edges, rng.standard_normal(9000) * 300]).astype(dtype)
    c = const(ops, tf, "c", values, dtype)
    codes = c.hard_value
    assert codes.dtype == np.uint16 and codes.tolist() == fp16_codes(c.value).tolist()
    assert c.hard_value is not codes and np.shares_memory(c.hard_value, codes)  # converted once


def test_hard_value_in_float32_when_the_device_takes_floats(ops, make, monkeypatch):
    monkeypatch.setattr(ops.Config, "CTYPES_FLOAT", ctypes.c_float)
    op = make("OP")
    op._value = [0.1, 3, 1e40]
    assert op.hard_value.dtype == np.float32
    with np.errstate(over="ignore"):
        assert op.hard_value.tolist() == np.array([0.1, 3, 1e40], np.float32).tolist()
    monkeypatch.setattr(ops.Config, "CTYPES_FLOAT", ctypes.c_int8)
    op._hard_value = None
    with pytest.raises(AssertionError, match=r"^\[ERROR\] Config.CTYPES_FLOAT must be"):
        op.hard_value


@pytest.mark.parametrize("stored, refilled", [(None, True), ([], True), (0, True), ([9, 9], False), (7, False)])
def test_hard_value_refilled_only_while_unset(make, stored, refilled):
    op = make("OP")
    op._value = [1.0, 2.0]
    op.hard_value = stored
    expected = [0x3C00, 0x4000] if refilled else stored
    read = op.hard_value
    assert (read.tolist() if isinstance(read, np.ndarray) else read) == expected


def test_a_value_two_operators_share_is_shown_by_neither_until_one_holds_it_alone(ops, tf):
    # a view's value is its input's own field, one reference for both: shown by either, it
    # would be counted twice, and the collector could take it for garbage while one lives
    import gc
    import sys
    from op_builders import placed, settle

    class Holder:
        pass

    c = const(ops, tf, "c", [1.0, 2.0])
    holder = Holder()
    c._value = holder
    before = sys.getrefcount(holder)
    e = settle(placed(ops, ops.OpsExpandDims, "e", c, const(ops, tf, "a", 0)))
    assert sys.getrefcount(holder) == before  # one reference for both
    assert e._value is holder
    assert holder not in gc.get_referents(c) and holder not in gc.get_referents(e)
    holder.op = e
    gc.collect()
    assert c._value is holder and holder.op is e  # nothing alive was cleared
    c._value = None
    assert gc.get_referents(e).count(holder) == 1  # held alone now: shown once
