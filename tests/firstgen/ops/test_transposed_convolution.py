"""The transposed convolution (Conv2DBackpropInput on channel-first data): its shape step
and refusals, and its two commands (the MCU's spread of the input, then a stride-1
convolution by the turned filter) run on the emulator against TensorFlow's values."""
import numpy as np
import pytest

from op_builders import const, data_input, placed, tf_value


@pytest.fixture
def tf():
    import tensorflow as module
    return module


def transposed(ops, tf, sizes, filter_shape, input_shape, strides=(1, 1, 2, 2), data_format=b"NCHW",
               padding=b"SAME", kernel=None, dilations=None):
    attr = ops.tf.compat.v1.AttrValue
    attrs = {"padding": attr(s=padding), "strides": attr(list=attr.ListValue(i=list(strides))),
             "data_format": attr(s=data_format)}
    if dilations is not None:
        attrs["dilations"] = attr(list=attr.ListValue(i=list(dilations)))
    x = data_input(ops, "x", list(input_shape))
    w = const(ops, tf, "w", np.ones(filter_shape) if kernel is None else kernel)
    return placed(ops, ops.OpsConv2DBackpropInput, "t", const(ops, tf, "sizes", sizes, "int32"), w, x, attrs=attrs)


@pytest.mark.parametrize("dilations", [None, (1, 1, 1, 1)], ids=["no dilations", "dilations 1"])
def test_the_shape_step(ops, tf, settings, dilations):
    op = transposed(ops, tf, [1, 8, 32, 32], (3, 3, 8, 16), (1, 16, 16, 16), dilations=dilations)
    assert (op.type, op._type_id, op.device, op.input_num, op.resident_mem) == ("Conv2DBackpropInput", 91, "npu", 3,
                                                                                False)
    assert op.gen_shape() is True
    assert (op._real_in_height, op._real_in_width) == (34, 34)
    assert op.shape == [1, 8, 32, 32] and op.size == 8192 * settings.FLOAT_SIZE
    assert op._extra_info == "b'NCHW', strides: [1, 1, 2, 2], b'SAME'"


@pytest.mark.parametrize("change, message", [
    ({"unit": "NPU32"}, "NPU32 Conv2DBackpropInput not supported"),
    ({"data_format": b"NHWC"}, "data format error: its attribute data_format is \"NHWC\", where the NPU computes \"NCHW\" alone"),
    ({"filter_shape": (3, 3, 4, 16)}, "out channel error"),
    ({"filter_shape": (3, 3, 8, 12)}, "in channel error"),
    ({"sizes": [1, 8, 32]}, "input0 value error"),
    # the input is placed by the result's size, as SAME and VALID place it
    ({"padding": b"EXPLICIT"}, "Conv2DBackpropInput padding \"EXPLICIT\" is not supported (SAME or VALID)"),
    ({"strides": (1, 1, 21, 2)}, "strides H: 21, W: 2 should not be larger than 20"),
    # a result whose plane cannot hold the input stretched by the strides
    ({"sizes": [1, 8, 20, 32]}, "Conv2DBackpropInput H: the input of 16 stretched by stride 2 spans 31, "
                                "more than the plane of 22"),
    # the commands read the filter undilated: a dilation is refused, naming the way round
    ({"dilations": (1, 1, 2, 2)}, "Conv2DBackpropInput dilations [1, 1, 2, 2] are not supported: give the filter "
                                  "its dilation as zeros between its taps, with dilations 1"),
    ({"dilations": (1, 1, 1, 3)}, "Conv2DBackpropInput dilations [1, 1, 1, 3] are not supported: give the filter "
                                  "its dilation as zeros between its taps, with dilations 1"),
    ({"dilations": (2, 1, 1, 1)}, "Conv2DBackpropInput dilations [2, 1, 1, 1] must be 1 at the batch and channel "
                                  "entries (NCHW)")])
def test_shape_step_refusals(ops, tf, settings, monkeypatch, change, message):
    monkeypatch.setattr(ops.Config, "NPU_UNIT", change.pop("unit", "NPU64"))
    args = {"sizes": [1, 8, 32, 32], "filter_shape": (3, 3, 8, 16), "input_shape": (1, 16, 16, 16)}
    args.update(change)
    op = transposed(ops, tf, **args)
    with pytest.raises(AssertionError) as refused:
        op.gen_shape()
    assert str(refused.value) == "[ERROR] t " + message


@pytest.mark.parametrize("sizes, kernel, input_shape, strides, padding, spread", [
    # SAME, stride 2: one spare row more than the plane's half; TensorFlow puts it before
    ([1, 2, 8, 8], (3, 3, 2, 3), (1, 3, 4, 4), (1, 1, 2, 2), "SAME", [2, 2, 2, 2, 10, 10]),
    ([1, 3, 7, 7], (3, 3, 3, 2), (1, 2, 7, 7), (1, 1, 1, 1), "SAME", [1, 1, 1, 1, 9, 9]),
    ([1, 2, 9, 9], (3, 3, 2, 2), (1, 2, 4, 4), (1, 1, 2, 2), "VALID", [2, 2, 2, 2, 11, 11]),
    ([1, 1, 10, 10], (5, 5, 1, 2), (1, 2, 5, 5), (1, 1, 2, 2), "SAME", [3, 3, 2, 2, 14, 14])])
def test_the_commands_give_tensorflows_values(ops, tf, settings, native_image, Emulator, sizes, kernel, input_shape,
                                              strides, padding, spread):
    rng = np.random.RandomState(2)
    w = rng.uniform(-0.5, 0.5, kernel).astype(np.float32)
    data = rng.uniform(-1, 1, input_shape).astype(np.float16).astype(np.float32)
    op = transposed(ops, tf, sizes, kernel, input_shape, strides, padding=padding.encode(), kernel=w)
    x = op.input_ops[2]
    x.addr_para.set_cpu_type(ops.CPU_IN_ADDR)
    x.addr_para.record(0, -1, -1, x.size, 0, 0)
    for each in op.input_ops[:2]:
        each.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    assert op.gen_shape()
    op._calc_common_addr(0)
    assert list(op._priv_attr) == spread + [op.addr_para.common_offs] and op.need_fw
    for each in [*op.input_ops, op]:
        each.write_op_info()
    op.fill_vacancy_data(False)  # the record names its inputs' records
    commands, records, _, _ = native_image.flush()
    assert [(c["kind"], c["append"]) for c in commands] == [("MCU", 0), ("CONV2D", 1)]
    assert commands[1]["fields"]["strides"] == [1, 1, 1, 1]
    emulator = Emulator({ops.CPU_IN_ADDR: 1 << 12, ops.CPU_COMMON_ADDR: 1 << 14})
    emulator.attach_records(records, {v: k for k, v in ops.OptypeTable.OPS_MAP.items()})
    emulator.load(ops.CPU_IN_ADDR, 0, data)
    emulator.run(commands)
    got = emulator.read(ops.CPU_COMMON_ADDR, op.addr_para.cpu_offs, int(np.prod(sizes))).reshape(sizes)
    nhwc = [sizes[0], sizes[2], sizes[3], sizes[1]]
    want = tf_value(tf, lambda: tf.nn.conv2d_transpose(data.transpose(0, 2, 3, 1), w, nhwc,
                                                       [1, strides[2], strides[3], 1], padding))
    np.testing.assert_allclose(got, want.transpose(0, 3, 1, 2), rtol=2e-2, atol=2e-2)


@pytest.mark.parametrize("kernel", [(1, 1), (4, 4), (3, 5), (13, 13)])
def test_the_filter_is_odd_and_square(ops, tf, settings, kernel):
    op = transposed(ops, tf, [1, 8, 32, 32], kernel + (8, 16), (1, 16, 16, 16))
    op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    assert op.gen_shape()
    with pytest.raises(AssertionError, match=r"^\[ERROR\] t Conv2D can't support filter shape: \[8, 16, %d, %d\]$"
                       % kernel):
        op._calc_common_addr(0)
