"""The convolution and Pad operators' host members: attributes, the shape step's fields,
the hand-over of the input padding to a producer, and the filter's command order."""
import numpy as np
import pytest


def conv_attrs(ops, padding=b"SAME", strides=(1, 1, 1, 1), data_format=b"NHWC"):
    attr = ops.tf.compat.v1.AttrValue
    return {"padding": attr(s=padding), "strides": attr(list=attr.ListValue(i=list(strides))),
            "data_format": attr(s=data_format)}


def const(ops, name, value):
    return ops.OpsConst(name, {"value": ops.tf.make_tensor_proto(np.asarray(value, np.float32))})


def conv_graph(ops, link, input_shape, filter_shape, **attrs):
    x = ops.OpsPlaceholder("x", {})
    x.gen_shape(list(input_shape), None)
    w = const(ops, "w", np.arange(np.prod(filter_shape), dtype=np.float32).reshape(filter_shape))
    conv = ops.OpsConv2D("n", conv_attrs(ops, **attrs))
    for op in (x, w, conv):
        op.gen_op_id()
    w.gen_shape()
    link(x, conv)
    link(w, conv)
    return conv


def test_shape_step_fields_and_extra_attributes(ops, link):
    conv = conv_graph(ops, link, [1, 224, 224, 3], [3, 3, 3, 32], strides=(1, 2, 2, 1))
    assert conv.gen_shape() is True
    assert conv.shape == [1, 112, 112, 32] and conv.device == "cpu_npu" and conv.need_expand
    assert (conv._pad_top, conv._pad_bottom, conv._pad_left, conv._pad_right) == (0, 1, 0, 1)
    assert (conv._nhwc, conv._use_fc, conv._need_ds_padding_copy) == (1, False, False)
    assert conv._padding == b"SAME" and conv._strides == [1, 2, 2, 1] and conv._data_format == b"NHWC"
    extra = {k: conv.extra_attr(k) for k in ("conv_type", "pad_bottom", "need_ds_padding_copy", "extra_info")}
    assert extra == {"conv_type": "Conv2D", "pad_bottom": 1, "need_ds_padding_copy": False,
                     "extra_info": "NHWC, strides: [1, 2, 2, 1], SAME"}
    assert conv.is_optimized_by_fc() is False


def test_padding_is_handed_over_once(ops, link):
    conv = conv_graph(ops, link, [1, 3, 32, 32], [3, 3, 3, 4], data_format=b"NCHW")
    assert conv.gen_shape() and conv._need_ds_padding_copy
    assert conv.padding_optimize() == [34, 34, 1, 1]
    assert conv.padding_optimize() == [] and conv._need_ds_padding_copy is False
    assert conv.extra_attr("need_ds_padding_copy") is True


def test_a_padding_asked_of_a_convolution_without_a_shaped_input_is_refused(ops, link):
    """A hand-over asked of a convolution whose data input is not of rank 4 (a host setting
    the flag out of the compile's order) is refused by name; it read past the input's
    dimensions and ended the process."""
    conv = conv_graph(ops, link, [1, 3, 32, 32], [3, 3, 3, 4], data_format=b"NCHW")
    bare = ops.OpsConv2D("bare", conv_attrs(ops, data_format=b"NCHW"))
    link(const(ops, "c", [1.0]), bare)
    for op in (conv, bare):
        op._need_ds_padding_copy = True
    with pytest.raises(AssertionError, match=r"\[ERROR\] bare padding_optimize needs a data input of rank 4, not 1"):
        bare.padding_optimize()
    conv.input_ops[0].gen_shape([1, 3, 32], None)
    with pytest.raises(AssertionError, match="needs a data input of rank 4, not 3"):
        conv.padding_optimize()


def test_unreadable_attributes_are_refused_by_name(ops, link, capsys):
    x = ops.OpsPlaceholder("x", {})
    x.gen_shape([1, 4, 4, 1], None)
    w = const(ops, "w", np.ones((3, 3, 1, 1)))
    attrs = conv_attrs(ops)
    del attrs["data_format"]
    conv = ops.OpsConv2D("n", attrs)
    assert capsys.readouterr().out == ""
    assert conv._padding == b"SAME" and conv._data_format is None
    link(x, conv)
    link(w, conv)
    w.gen_shape()
    with pytest.raises(AssertionError, match=r"^\[ERROR\] n Conv2D attributes .* could not be read: KeyError"):
        conv.gen_shape()


def test_filter_transfer_on_the_host(ops):
    conv = ops.OpsConv2D("n", conv_attrs(ops))
    w = const(ops, "w", np.array([1, 2, 3, 4], np.float32).reshape(2, 2, 1, 1))
    w.gen_shape()
    assert conv.filter_transfer(w, reverse=True) == [4, 3, 2, 1]
    assert conv.filter_transfer(w, dilation=[2, 2]) == [1, 0, 2, 0, 0, 0, 3, 0, 4]
    assert conv.filter_transfer(w, dilation=[3, 1]) == [1, 2, 0, 0, 0, 0, 3, 4]
    assert list(w.value) == [1, 2, 3, 4]


@pytest.mark.parametrize("shape, reverse, dilation", [
    ((3, 3, 4, 5), False, [1, 1]),
    ((3, 3, 4, 5), True, [1, 1]),
    ((3, 2, 2, 3), False, [2, 3]),
    ((1, 3, 3, 2), True, [1, 2]),
])
def test_filter_transfer_matches_numpy(ops, shape, reverse, dilation):
    values = np.random.default_rng(59).uniform(-1, 1, shape).astype(np.float32)
    values.flat[::7] = 0.0
    values.flat[3::11] = -0.0
    conv = ops.OpsConv2D("n", conv_attrs(ops))
    w = const(ops, "w", values)
    w.gen_shape()
    out = conv.filter_transfer(w, reverse=reverse, dilation=dilation)
    turned = values[::-1, ::-1] if reverse else values
    oihw = turned.transpose(3, 2, 0, 1).astype(np.float64)
    dh, dw = dilation
    expected = np.zeros(oihw.shape[:2] + ((shape[0] - 1) * dh + 1, (shape[1] - 1) * dw + 1))
    expected[:, :, ::dh, ::dw] = oihw
    assert type(out) is list and all(type(v) is float for v in out)
    np.testing.assert_array_equal(np.array(out), expected.ravel())
    # the sign of a negative zero weight survives
    assert np.array_equal(np.signbit(out), np.signbit(expected.ravel()))


def test_batch_flags_on_the_host(ops):
    conv = ops.OpsConv2D("n", conv_attrs(ops))
    rows = lambda flags: "/".join("".join(map(str, flags[i:i + 4])) for i in range(0, len(flags), 4))
    # a 2 x 2 input padded by 1 on every side, a 2 x 2 output: taps (0, 0) and (2, 2)
    assert rows(conv._get_batch_flags(0, 0, 1, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1)) == "3322/3102/2002/2222"
    assert rows(conv._get_batch_flags(begin_h=2, begin_w=2, b=1, o_h=2, o_w=2, i_h=2, i_w=2, s_h=1, s_w=1, p_t=1,
                                      p_b=1, p_l=1, p_r=1)) == "2222/2002/2013/2233"
    assert rows(conv._get_batch_flags(0, 0, 1, 2, 2, 4, 4, 2, 2, 0, 0, 0, 0)) == "1010/0000/1010/0000"


@pytest.mark.parametrize("tap", [
    # begin_h, begin_w, b, o_h, o_w, i_h, i_w, s_h, s_w, p_t, p_b, p_l, p_r
    (1, 2, 2, 5, 4, 5, 6, 1, 2, 1, 1, 2, 1),
    (0, 0, 1, 3, 3, 6, 6, 2, 2, 0, 1, 0, 1),
    (2, 0, 3, 2, 7, 4, 7, 1, 1, 0, 0, 0, 0),
])
def test_batch_flags_match_numpy(ops, tap):
    begin_h, begin_w, b, o_h, o_w, i_h, i_w, s_h, s_w, p_t, p_b, p_l, p_r = tap
    # 2: padding, 0: an input row the tap skips, 1/3: a row it reads (3 on the padding)
    frame = np.zeros((b, p_t + p_b + i_h, p_l + p_r + i_w), np.int64)
    frame[:, :p_t] = frame[:, p_t + i_h:] = 2
    frame[:, :, :p_l] = frame[:, :, p_l + i_w:] = 2
    frame[:, begin_h:begin_h + (o_h - 1) * s_h + 1:s_h, begin_w:begin_w + (o_w - 1) * s_w + 1:s_w] |= 1
    flags = ops.OpsConv2D("n", conv_attrs(ops))._get_batch_flags(*tap)
    assert type(flags) is list and all(type(v) is int for v in flags)
    assert flags == frame.ravel().tolist()


def test_depthwise_reads_channel_first_only(ops):
    dw = ops.OpsDepthwiseConv2dNative("d", conv_attrs(ops))
    with pytest.raises(AssertionError, match=r"^\[ERROR\] d DepthwiseConv2dNative data format must be NCHW: its attribute data_format is "
                                             r"\"NHWC\", where the NPU computes \"NCHW\" alone$"):
        dw.gen_shape()


def pool_attrs(ops, padding=b"SAME", ksize=(1, 2, 2, 1), strides=(1, 2, 2, 1), data_format=b"NHWC"):
    attrs = conv_attrs(ops, padding, strides, data_format)
    attrs["ksize"] = ops.tf.compat.v1.AttrValue(list=ops.tf.compat.v1.AttrValue.ListValue(i=list(ksize)))
    return attrs


def pooled(ops, link, cls, shape, **attrs):
    x = ops.OpsPlaceholder("x", {})
    x.gen_shape(list(shape), None)
    pool = cls("p", pool_attrs(ops, **attrs))
    for op in (x, pool):
        op.gen_op_id()
    link(x, pool)
    return pool


def test_pooling_shape_step(ops, link):
    pool = pooled(ops, link, ops.OpsMaxPool, [1, 5, 5, 3])
    assert pool.gen_shape() and pool.shape == [1, 3, 3, 3] and pool.device == "cpu_npu" and pool.need_expand
    assert (pool._pad_top, pool._pad_bottom, pool._pad_left, pool._pad_right, pool._nhwc) == (0, 1, 0, 1, 1)
    assert pool._extra_info == "b'NHWC', strides: [1, 2, 2, 1], k_size: [1, 2, 2, 1], b'SAME'"
    valid = pooled(ops, link, ops.OpsMaxPool, [1, 2, 2, 1], padding=b"VALID", ksize=(1, 3, 3, 1))
    with pytest.raises(AssertionError, match=r"^\[ERROR\] p H VALID window 3 is larger than the input 2$"):
        valid.gen_shape()


def test_an_average_over_padding_is_refused(ops, link):
    pool = pooled(ops, link, ops.OpsAvgPool, [1, 5, 5, 1])
    with pytest.raises(AssertionError, match=r"^\[ERROR\] p AvgPool with SAME padding that pads the input"):
        pool.gen_shape()
    assert pool.shape is None
