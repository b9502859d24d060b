"""The merged convolution-plus-add operator (Conv2DAdd): how it takes the place of a
channel-first convolution and the Add of a constant, and its one command after the copy
its input needs, decoded from the native library's image and run on the emulator against
TensorFlow's values."""
import numpy as np
import pytest

from op_builders import const, data_input, placed, tf_value


@pytest.fixture
def tf():
    import tensorflow as module
    return module


def conv_attrs(ops, padding, strides=(1, 1, 1, 1)):
    attr = ops.tf.compat.v1.AttrValue
    return {"padding": attr(s=padding), "strides": attr(list=attr.ListValue(i=list(strides))),
            "data_format": attr(s=b"NCHW")}


def merged(ops, tf, x, kernel, addend, padding=b"SAME", cls=None, strides=(1, 1, 1, 1), add_first=False):
    """A convolution of `x` by `kernel` (HWIO, or HWCM for a depthwise `cls`), an Add of the
    constant `addend` behind it and one reader of the sum; the merged operator made of the
    pair, and the pair, the weight, the constant and the reader."""
    w = const(ops, tf, "w", kernel)
    conv = placed(ops, cls or ops.OpsConv2D, "conv", x, w, attrs=conv_attrs(ops, padding, strides))
    assert conv.gen_shape()
    c = const(ops, tf, "c", addend)
    add = placed(ops, ops.OpsAdd, "a", *([c, conv] if add_first else [conv, c]))
    add._shape = list(conv.shape)
    reader = placed(ops, ops.OpsBase, "reader", add)
    op = ops.OpsConv2DAdd("a", None)
    op.init([conv, add], add, "AFTER")
    return op, (conv, add, w, c, reader)


def test_the_merged_operator_takes_the_place_of_the_pair(ops, tf):
    x = data_input(ops, "x", [1, 8, 32, 32])
    op, (conv, add, w, c, reader) = merged(ops, tf, x, np.ones((3, 3, 8, 16)), np.ones((16, 1, 1)), add_first=True)
    assert (op.name, op.type, op._type_id, op.device, op.input_num) == ("a", "Conv2DAdd", 8001, "npu", 3)
    assert op._use_fc is False and op.resident_mem is False
    assert list(op.input_ops) == [x, w, c] and list(op.output_ops) == [reader]
    assert list(x.output_ops) == [op] and list(c.output_ops) == [op] and list(reader.input_ops) == [op]
    assert list(conv.output_ops) == [add] and list(add.input_ops) == [c, conv]  # the pair keeps its lists
    assert ops.OpsBase.OPS_SEQUENCE.index(op) == ops.OpsBase.OPS_SEQUENCE.index(add) + 1
    assert op.shape == [1, 16, 32, 32] and op.size == 16 * 32 * 32 * ops.Config.FLOAT_SIZE
    assert (op._pad_top, op._pad_bottom, op._pad_left, op._pad_right) == (1, 1, 1, 1)
    assert (op._conv_type, op._padding, op._strides, op._data_format) == ("Conv2D", b"SAME", [1, 1, 1, 1], b"NCHW")
    assert op._need_ds_padding_copy is True and op.exe_info == conv.exe_info
    assert op.gen_shape() is True  # a later shape pass finds it settled


def test_the_worked_example_without_a_copy(ops, tf, settings, native_image):
    # the producer wrote the feature map padded, so the convolution copies nothing
    x = data_input(ops, "x", [1, 8, 32, 32])
    x.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    x.addr_para.record(0, -1, -1, x.size, 0, 0)
    op, _ = merged(ops, tf, x, np.ones((3, 3, 8, 16)), np.arange(16).reshape(16, 1, 1))
    op._need_ds_padding_copy = False
    op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    op._calc_common_addr(0)
    commands, _, _, _ = native_image.flush()
    (command,) = commands
    f = command["fields"]
    assert command["kind"] == "CONV2D_ADD" and command["append"] == 0
    assert f["input"]["dims"] == [1, 8, 34, 34] and f["input"]["offset"] == 0
    assert f["weights"]["dims"] == [16, 8, 3, 3] and f["addend"]["dims"] == [16, 1, 1, 0]
    assert f["output"]["dims"] == [1, 16, 32, 32] and f["output"]["offset"] == op.addr_para.cpu_offs
    assert (op.addr_para.common_offs, op.addr_para.common_size) == (-1, 0)


def emulated(ops, Emulator, commands, loaded, data, op):
    """The operator's result: its commands run on the emulator, every area NaN but the
    image's initial data (`loaded`) and the input, so a read of a byte nothing wrote shows."""
    emulator = Emulator({ops.CPU_IN_ADDR: 1 << 16, ops.CPU_COMMON_ADDR: 1 << 17})
    for area in emulator.memory.values():
        area[:] = np.float16(np.nan)
    emulator.load_data(loaded)
    emulator.load(ops.CPU_IN_ADDR, 0, data)
    emulator.run(commands)
    return emulator.read(ops.CPU_COMMON_ADDR, op.addr_para.cpu_offs, int(np.prod(op.shape))).reshape(op.shape)


@pytest.mark.parametrize("case, kernel, addend_shape, padding, kinds", [
    # SAME padding: the padded copy of each plane, then the fused command
    ("padded", (3, 3, 3, 4), (4, 1, 1), b"SAME", ["MATRIX_COPY"] * 3 + ["CONV2D_ADD"]),
    # an even filter on a model input: one plain copy first
    ("plain", (2, 2, 3, 4), (4,), b"VALID", ["VECTOR_COPY", "CONV2D_ADD"]),
    # a depthwise convolution (multiplier 2) adding one value per output element
    ("depthwise", (3, 3, 3, 2), (1, 6, 5, 5), b"VALID", ["DEPTHWISE_CONV2D_ADD"]),
])
def test_the_fused_command_gives_tensorflows_values(ops, tf, settings, native_image, Emulator, case, kernel,
                                                    addend_shape, padding, kinds):
    rng = np.random.RandomState(5)
    data = rng.uniform(-1, 1, (1, 3, 7, 7)).astype(np.float16).astype(np.float32)
    w = rng.uniform(-0.5, 0.5, kernel).astype(np.float32)
    addend = rng.uniform(-1, 1, addend_shape).astype(np.float32)
    x = data_input(ops, "x", [1, 3, 7, 7])
    x.addr_para.set_cpu_type(ops.CPU_IN_ADDR)
    x.addr_para.record(0, -1, -1, x.size, 0, 0)
    depthwise = case == "depthwise"
    op, _ = merged(ops, tf, x, w, addend, padding, ops.OpsDepthwiseConv2dNative if depthwise else None)
    op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    op._calc_common_addr(0)
    commands, _, loaded, _ = native_image.flush()
    assert [c["kind"] for c in commands] == kinds
    assert [c["append"] for c in commands] == [0] + [1] * (len(kinds) - 1)
    nhwc = data.transpose(0, 2, 3, 1)
    conv = tf.nn.depthwise_conv2d if depthwise else tf.nn.conv2d
    per_channel = addend.reshape(-1) if addend.size == op.shape[1] else addend.transpose(0, 2, 3, 1)
    want = tf_value(tf, lambda: conv(nhwc, w, [1, 1, 1, 1], padding.decode()) + per_channel).transpose(0, 3, 1, 2)
    np.testing.assert_allclose(emulated(ops, Emulator, commands, loaded, data, op), want, rtol=2e-2, atol=2e-2)


def test_refusals_before_any_command(ops, tf, settings, native_image):
    x = data_input(ops, "x", [1, 8, 16, 16])
    x.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    wide, _ = merged(ops, tf, x, np.ones((12, 3, 8, 16)), np.ones((16, 1, 1)), b"VALID")
    with pytest.raises(AssertionError, match=r"^\[ERROR\] a Conv2DAdd can't support filter shape: \[16, 8, 12, 3\]$"):
        wide._calc_common_addr(0)
    shared, (_, _, w, _, _) = merged(ops, tf, x, np.ones((3, 3, 8, 16)), np.ones((16, 1, 1)), b"VALID")
    w.output_ops.append(x)  # the filter has a second reader
    with pytest.raises(AssertionError, match=r"^\[ERROR\] a Conv2DAdd input1 must be prepared: its filter '\S+' is read by 'x' too, "
                                             r"where a convolution takes a filter that convolutions alone read$"):
        shared._calc_common_addr(0)
    big = data_input(ops, "big", [1, 1, 258, 258])
    big.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    large, _ = merged(ops, tf, big, np.ones((3, 3, 1, 2)), np.ones((2, 1, 1)), b"VALID")
    with pytest.raises(AssertionError, match=r"^\[ERROR\] big Conv2DAdd can't support output height \* width > "
                                             r"65535: \[1, 2, 256, 256\]$"):
        large._calc_common_addr(0)
    commands, _, _, _ = native_image.flush()
    assert commands == []
