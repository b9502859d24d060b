"""How the bound functions take their arguments, and what they give back."""
import ctypes

import numpy as np
import pytest

IN, OUT, COMMON = 3, 4, 1


def test_init_refuses_a_buffer_without_nul(nc, tmp_path):
    good = ctypes.create_string_buffer(str(tmp_path / "x").encode())
    config = nc.get_cmd_para()
    for unterminated in (ctypes.create_string_buffer(b"/tmp/abc", 8), bytearray(b"/tmp/abc")):
        with pytest.raises(ValueError, match="argument 1: the character buffer holds no terminating NUL"):
            nc.tessel_cmd_init(unterminated, good, good, ctypes.byref(config))
    assert nc.tessel_cmd_exit() == -4  # the library was never called


def test_records_pass_by_instance_byref_or_pointer(nc, native_image):
    v = nc.CmdVector(IN, 0, 4)
    sizes = []
    for i, wrap in enumerate((lambda r: r, ctypes.byref, ctypes.pointer)):
        content = native_image.content(64 * i)
        sizes.append(nc.tessel_vector_copy(wrap(v), wrap(nc.CmdVector(OUT, 8 * i, 4)), wrap(content)))
    assert sizes == [32, 32, 32]
    commands = native_image.flush()[0]
    assert [c["fields"]["destination"]["offset"] for c in commands] == [0, 8, 16]


@pytest.mark.parametrize("make_args, error, match", [
    (lambda nc, c: (nc.CmdMatrix(), nc.CmdVector(), nc.CmdVector(), c), TypeError, "argument 1: expected a pointer to CmdVector"),
    (lambda nc, c: (nc.CmdVector(), nc.CmdVector(), nc.CmdVector()), TypeError, "exactly 4 arguments"),
    (lambda nc, c: (nc.CmdVector(), 5, nc.CmdVector(), c), TypeError, "argument 2"),
    (lambda nc, c: (nc.CmdVector(), nc.CmdVector(), nc.CmdVector(), np.zeros(4, np.int32)), TypeError, "argument 4"),
])
def test_wrong_arguments_fail_before_the_library(nc, native_image, make_args, error, match):
    with pytest.raises(error, match=match):
        nc.tessel_add(*make_args(nc, ctypes.byref(native_image.content(0))))
    assert native_image.flush()[0] == []


def test_integer_arrays_are_checked_for_type_and_length(nc, native_image):
    array = nc.CmdArray4D(IN, 0, (ctypes.c_int32 * 4)(1, 1, 4, 4))
    out = nc.CmdArray4D(OUT, 0, (ctypes.c_int32 * 4)(1, 1, 2, 2))
    placement, content = nc.CmdBiasInfo(2, 2, 0, 0), ctypes.byref(native_image.content(0))
    with pytest.raises(ValueError, match="argument 3: expected at least 4 c_int32, got 3"):
        nc.tessel_pool(array, (ctypes.c_int32 * 4)(1, 1, 2, 2), (ctypes.c_int32 * 3)(1, 1, 2), out, 0, placement, content)
    with pytest.raises(TypeError, match="argument 2: expected a pointer to c_int32"):
        nc.tessel_pool(array, np.ones(4, np.int64), (ctypes.c_int32 * 4)(1, 1, 2, 2), out, 0, placement, content)
    with pytest.raises(OverflowError, match="argument 5"):
        nc.tessel_pool(array, np.array([1, 1, 2, 2], np.int32), (ctypes.c_int32 * 4)(1, 1, 2, 2), out, -1, placement,
                       content)
    # numpy int32 arrays serve as integer arrays too
    assert nc.tessel_pool(array, np.array([1, 1, 2, 2], np.int32), (ctypes.c_int32 * 4)(1, 1, 2, 2), out,
                          nc.POOL_MAX, placement, content) > 0


def test_byref_offsets_count_from_the_address_and_stay_inside_the_object(nc, native_image):
    array = nc.CmdArray4D(IN, 0, (ctypes.c_int32 * 4)(1, 1, 4, 4))
    out = nc.CmdArray4D(OUT, 0, (ctypes.c_int32 * 4)(1, 1, 2, 2))
    placement, content = nc.CmdBiasInfo(2, 2, 0, 0), ctypes.byref(native_image.content(0))
    window = (ctypes.c_int32 * 8)(0, 0, 0, 0, 1, 1, 2, 2)
    strides = (ctypes.c_int32 * 4)(1, 1, 2, 2)
    # the last four integers, reached through an offset
    assert nc.tessel_pool(array, ctypes.byref(window, 16), strides, out, nc.POOL_MAX, placement, content) > 0
    with pytest.raises(ValueError, match="argument 2: expected at least 4 c_int32, got 2"):
        nc.tessel_pool(array, ctypes.byref(window, 24), strides, out, nc.POOL_MAX, placement, content)
    with pytest.raises(ValueError, match="argument 2: byref\\(\\) address outside its object's memory"):
        nc.tessel_pool(array, ctypes.byref(window, 64), strides, out, nc.POOL_MAX, placement, content)


def test_negative_results_come_back_unchanged(nc, native_image):
    v = nc.CmdVector(IN, 0, 4)
    content = native_image.content(0)
    assert nc.tessel_vector_copy(v, v, content) == 32
    assert nc.tessel_vector_copy(v, v, content) == -6  # over earlier content
    assert nc.tessel_vector_copy(v, nc.CmdVector(OUT, 0, 3), native_image.content(64)) == -7
    assert nc.tessel_get_down_sample_cmd_num(125) == 2 and nc.tessel_get_down_sample_cmd_num(-1) == -1


def test_load_firmware_by_position_and_by_keyword(nc, native_image):
    assert nc.tessel_load_firmware(ctypes.byref(native_image.content(0)), 0) == 256
    assert nc.tessel_load_firmware(cmd_content=ctypes.byref(native_image.content(256, 1)), fw_id=15016) == 128
    assert native_image.tail.value == 256
    commands = native_image.flush()[0]
    assert [(c["kind"], c["offset"], c["fields"]["fw_id"], c["words"]) for c in commands] == \
        [("FIRMWARE", 0, 0, 64), ("FIRMWARE", 256, 15016, 32)]
    assert nc.fw_path.endswith("/gen_cmd/fw/")


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((1, 0, 2), {}), ((), {"cmd_content": 1}),
                                          ((1,), {"cmd_content": 1}), ((1, 0), {"firmware": 0})])
def test_load_firmware_wants_exactly_its_two_arguments(nc, native_image, args, kwargs):
    with pytest.raises(TypeError, match="tessel_load_firmware"):
        nc.tessel_load_firmware(*args, **kwargs)
    assert native_image.flush()[0] == []


def test_load_firmware_returns_a_failure_unchanged(nc):
    tail = ctypes.c_int32(-1)
    assert nc.tessel_load_firmware(nc.CmdContent(0, 0, ctypes.pointer(tail)), 0) == -4  # no image
    assert tail.value == -1
