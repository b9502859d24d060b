import re
import struct

import numpy as np
import pytest


@pytest.mark.parametrize("s0, s1, scalar, shape, size", [
    ([2, 3], [2, 3], None, [2, 3], 12),
    ([1, 4], [4], None, [1, 4], 8),
    ([1], [1, 1], None, [1, 1], 2),
    ([2, 3], [], 1, [2, 3], 12),
    ([1, 1], [5, 6], 0, [5, 6], 60),
])
def test_shapes_and_form(Op, Tensor, s0, s1, scalar, shape, size):
    a, b = Tensor(s0), Tensor(s1)
    op = Op("OpsMaximum", a, b)
    assert (op._shape, op._size) == (shape, size)
    assert op._scalar_op is (None if scalar is None else [a, b][scalar])


@pytest.mark.parametrize("s0, s1, message", [
    ([2, 3], [3], "op Maximum shape [2, 3] and shape [3] not supported"),
    ([2, 3], [3, 2], "op Maximum shape [2, 3] and shape [3, 2] not supported"),
    # only leading ones are dropped: [2, 1, 3] is not [2, 3], so the pair that would make
    # the firmware walk twelve elements of six-element operands is refused
    ([2, 1, 3], [2, 3], "op Maximum shape [2, 1, 3] and shape [2, 3] not supported"),
    ([1, 5], [5, 1], "op Maximum shape [5] and shape [5, 1] not supported"),
])
def test_refused_shape_pairs(Op, Tensor, s0, s1, message):
    with pytest.raises(AssertionError, match="^" + re.escape(message) + "$"):
        Op("OpsMaximum", Tensor(s0), Tensor(s1))


def test_operands_without_elements_are_refused(Op, Tensor):
    # an empty tensor counts one element for the sizes, but has no element the MCU may touch
    with pytest.raises(AssertionError, match=r"^\[ERROR\] op Minimum shape \[2, 0\] and shape \[2, 0\]: the MCU "
                                             r"reads every operand for all 0 output elements"):
        Op("OpsMinimum", Tensor([2, 0]), Tensor([2, 0]))


def test_waits_and_counts_inputs(gl, tracker, Tensor):
    op = gl.OpsMinimum("m", {}, tracker)
    op.input_ops = [Tensor(None), Tensor([2])]
    assert op.gen_shape() is False and op._shape is None
    op.input_ops = [Tensor([2])]
    with pytest.raises(AssertionError, match=r"^\[BUG\] McuTwoInputs input_ops error!$"):
        op.gen_shape()


def pack(op):
    op.update_weights()  # a constant operand is read by the key its weights step asks for
    content, mcu_type = op.acquire_mcu_struct_content()
    return bytes(content), mcu_type


def test_structure_of_the_element_wise_form(Op, Tensor, space):
    op = Op("OpsMaximum", Tensor([2, 3], data_addr=0x100), Tensor([2, 3], data_addr=0x200), data_addr=0x40,
            io_type="separate_out")
    assert pack(op) == (bytes.fromhex("00010010 00020010 40000040 06000000"), "MAXIMUM_ELEMENTWISE")
    assert op._cmd_attrs["private_attrs"] == [space["DATA"] | 0x100, space["DATA"] | 0x200, space["DATA_OUT"] | 0x40, 6]
    assert op._cmd_attrs["mcu_type"] == "MAXIMUM_ELEMENTWISE"
    const = Op("OpsMinimum", Tensor([1, 1], io_type="const", data_addr=0x8), Tensor([1, 1], data_addr=0x10))
    content, mcu_type = pack(const)
    assert mcu_type == "MINIMUM_ELEMENTWISE" and struct.unpack("<4I", content) == (
        space["WEIGHT"] | 0x8, space["DATA"] | 0x10, space["DATA"] | 0x400, 1)


def test_structure_of_the_scalar_form(Op, Tensor):
    half, tensor = Tensor([], [0.5]), Tensor([4], data_addr=0x80)
    expected = bytes.fromhex("0000003f 80000010 00010010 04000000")
    assert pack(Op("OpsMinimum", half, tensor, data_addr=0x100)) == (expected, "MINIMUM_SCALAR")
    assert pack(Op("OpsMinimum", tensor, half, data_addr=0x100)) == (expected, "MINIMUM_SCALAR")
    tenth = Op("OpsMaximum", Tensor([2, 3]), Tensor([1], [0.1]))
    content, mcu_type = pack(tenth)
    assert content[:4] == bytes.fromhex("cdcccc3d") and mcu_type == "MAXIMUM_SCALAR"
    assert tenth._cmd_attrs["private_attrs"][0] == 0.1


def test_unpackable_operands_are_refused(Op, Tensor):
    runtime = Op("OpsMaximum", Tensor([2, 3]), Tensor([1], name="s"))
    with pytest.raises(AssertionError, match=r"^\[ERROR\] op Maximum: the single-element operand s has no value at "
                                             r"compile time; the MCU takes only a constant scalar$"):
        runtime.acquire_mcu_struct_content()
    huge = Op("OpsMaximum", Tensor([2, 3]), Tensor([1], [1e39], name="s"))
    with pytest.raises(AssertionError, match=r"^\[ERROR\] op Maximum: the scalar 1e\+39 of s is beyond the range"):
        huge.acquire_mcu_struct_content()
    # An operator the memory plan has not placed has no address to write.
    unplaced = Op("OpsMaximum", Tensor([2]), Tensor([2]), data_addr=-1)
    with pytest.raises(AssertionError, match=r"^\[BUG\] an address in DATA is asked for before the memory plan placed it$"):
        unplaced.acquire_mcu_struct_content()


def test_the_mcu_command(Op, Tensor, ig, space):
    op = Op("OpsMinimum", Tensor([2, 3]), Tensor([2, 3]), cmd_addr=0x40)
    op.mcu_struct_addr, op.mcu_type_id = 0x10, 19
    op.write_op_cmd()
    assert op.cmd_type == ["mcu"] and len(op.cmd) == 4
    assert op.cmd[1] == space["CMD"] | (0x40 + 16)
    assert list(op.cmd) == list(ig.gen_op_cmd("MCU", {"cmd_addr": space["CMD"] | 0x40,
                                                      "mcu_struct_addr": op._cmd_attrs["mcu_struct_addr"],
                                                      "mcu_type_id": 19})[1])
    assert (op.cmd[2], op.cmd[3]) == (0x80000010, 19)  # the structure in the MCU space; the firmware id


@pytest.mark.parametrize("cls, fn", [("OpsMaximum", "maximum"), ("OpsMinimum", "minimum")])
def test_folding_equals_tensorflow_and_registers_nothing(tf, Op, Tensor, tf_value, cls, fn):
    a, b = [1.0, 5.0, -3.0, 2.5, np.nan, 0.0], [4.0]
    op = Op(cls, Tensor([2, 3], a), Tensor([1], b))
    op.prepare_content()
    expected = tf_value(getattr(tf, fn), np.reshape(a, [2, 3]), b)
    np.testing.assert_array_equal(list(op.value), expected)
    assert op.is_content_prepared
    # a folded operator runs nowhere: no structure to register, no command
    assert op.acquire_mcu_struct_content() == ("", "")
    op.write_op_cmd()
    assert op.cmd == []


def test_operators_aliasing_their_input_register_nothing(Op, Tensor, RefMode):
    op = Op("OpsMaximum", Tensor([2]), Tensor([2]))
    op.ref_mode = RefMode.OptiValueRef
    assert op.acquire_mcu_struct_content() == ("", "")


@pytest.mark.parametrize("calc, a, b, expected", [
    ("FloorDiv", [-7.0], [2.0], [-4.0]),
    ("FloorMod", [-7.0, 7.0], [2.0, -2.0], [1.0, -1.0]),
    ("Div", [1.0], [0.0], [np.inf]),
    ("LessEqual", [1.0, 3.0], [2.0, 2.0], [1.0, 0.0]),
])
def test_folding_table(Op, Tensor, calc, a, b, expected):
    op = Op("OpsMaximum", Tensor([len(a)], a), Tensor([len(b)], b))
    op._type = calc
    op.prepare_content()
    assert list(op.value) == expected


def test_folding_refuses_types_outside_the_table(Op, Tensor):
    op = Op("OpsMaximum", Tensor([1], [1.0]), Tensor([1], [2.0]))
    op._type = "Greater"
    with pytest.raises(AssertionError, match=r"^\[ERROR\] op Greater not supported$"):
        op.prepare_content()


def test_costs(Op, Tensor):
    op = Op("OpsMaximum", Tensor([2, 3]), Tensor([1], [0.5]))
    assert (op.get_flops(), op.get_weights_num()) == (0, 0)


@pytest.mark.parametrize("calc, fn", [("FloorDiv", "floordiv"), ("FloorMod", "floormod")])
def test_floor_rows_equal_tensorflow(tf, Op, Tensor, tf_value, calc, fn):
    # every sign pairing, fractions and a zero dividend; the result takes the divisor's sign
    a, b = np.meshgrid([-7.0, -6.5, -1.0, 0.0, 1.0, 6.5, 7.0, 3.0], [2.0, -2.0, 0.5, -0.5])
    op = Op("OpsMaximum", Tensor([4, 8], a), Tensor([4, 8], b))
    op._type = calc
    op.prepare_content()
    np.testing.assert_array_equal(list(op.value), tf_value(getattr(tf.math, fn), a, b))
