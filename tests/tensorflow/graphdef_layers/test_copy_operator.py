import pytest


@pytest.fixture
def copy(gl, tracker):
    op = gl.OpsCopy("out", {}, tracker)
    return op


@pytest.fixture
def Source(gl, tracker):
    """An input operator as the copy reads it: shape, role, address and whether it is a constant."""
    def make(shape, io_type="", data_addr=0, prepared=False):
        op = gl.OpsPlaceholder("src", {}, tracker)
        if shape is not None:
            op.gen_shape(shape)
        op.io_type, op.data_addr = io_type, data_addr
        if prepared:
            op._update_prepared_info()
        return op
    return make


def test_construction(copy):
    assert (copy.type, copy.device, copy.input_num, copy._is_resident) == ("copy", "npu", 1, False)
    assert (copy.io_type, copy.cmd_op, copy.cmd) == ("", "", [])


def test_shape_and_size(copy, Source):
    src = Source([1, 8, 8, 3])
    copy.input_ops = [src]
    assert copy.gen_shape() is True
    assert (copy._shape, copy._size) == ([1, 8, 8, 3], 384)
    src.gen_shape([1, 8, 8, 3, 5])
    assert copy._shape == [1, 8, 8, 3]  # the copy holds its own shape


def test_waits_for_its_input_shape(copy, Source):
    copy.input_ops = [Source(None)]
    assert copy.gen_shape() is False and copy._shape is None and copy._size == 0


def test_input_count(copy, Source):
    copy.input_ops = [Source([1]), Source([1])]
    with pytest.raises(AssertionError, match=r"^\[ERROR\] out input num of Copy must be 1, but it's 2$"):
        copy.gen_shape()


def test_empty_shape_counts_one_element(copy, Source):
    copy.input_ops = [Source([])]
    assert copy.gen_shape() and copy._size == 2


def test_constant_input_is_refused(copy, Source):
    copy.input_ops = [Source([1], prepared=True)]
    # the refusal says why: a copy reads a run-time tensor, a constant has none
    with pytest.raises(AssertionError, match=r"^\[ERROR\] out Copy reads a tensor computed at run time, "
                                             r"but its input src is known at compile time$"):
        copy.prepare_content()
    copy.input_ops = [Source([1])]
    assert copy.prepare_content() is None


def test_copy_request(copy, Source):
    """One copy of the whole tensor, channel by channel: the words the host entry gives
    for that request."""
    import npu_compiler.d180.instr_gen as ig
    copy.input_ops = [Source([1, 8, 8, 3], io_type="in", data_addr=256)]
    copy.gen_shape()
    copy.io_type = "separate_out"
    copy.data_addr, copy.cmd_addr = 8192, 64
    copy.write_op_cmd()
    assert (copy.cmd_type, copy.cmd) == ig.gen_op_cmd("Copy", {
        "shape": [1, 8, 8, 3], "data_channel_bias_width": 3, "data_width_bias_width": 1,
        "out_channel_bias_width": 3, "out_width_bias_width": 1, "data_addr": 0x30000000 | 256,
        "out_addr": 0x40000000 | 8192, "cmd_addr": 0x20000000 | 64})


def test_real_copy_command(copy, Source):
    copy.input_ops = [Source([1, 4, 4, 32], io_type="in", data_addr=0)]
    copy.gen_shape()
    copy.io_type = "separate_out"
    copy.data_addr, copy.cmd_addr = 0, 0
    copy.write_op_cmd()
    assert copy.cmd_type and len(copy.cmd) == 17 * len(copy.cmd_type)
    assert (copy.get_weights_num(), copy.get_flops()) == (0, 0)
