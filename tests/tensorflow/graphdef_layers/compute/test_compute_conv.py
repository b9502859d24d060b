"""Convolutions: geometry, shapes and limits, weight preparation, scratch sizes, the
conv2d request and the depthwise sequence, counts and FLOPs; whole compiles of
TensorFlow graphs whose shapes TensorFlow itself infers alike."""
import numpy as np
import pytest


CMD, DATA, DATA_IN, DATA_OUT, WEIGHT = 0x20000000, 0x10000000, 0x30000000, 0x40000000, 0x60000000


def rand(*shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


# ---- geometry -----------------------------------------------------------------------

GEOMETRY = [  # data, filter, strides, padding, dilations, kind -> out shape, pads
    ([1, 224, 224, 3], [3, 3, 3, 16], 2, b"SAME", 1, "Conv2D", [1, 112, 112, 16], [0, 1, 0, 1]),
    ([1, 224, 224, 3], [3, 3, 3, 16], 1, b"SAME", 1, "Conv2D", [1, 224, 224, 16], [1, 1, 1, 1]),
    ([1, 6, 6, 1], [1, 1, 1, 4], 4, b"SAME", 1, "Conv2D", [1, 2, 2, 4], [0, 0, 0, 0]),
    ([1, 5, 5, 2], [3, 3, 2, 4], 1, b"VALID", 1, "Conv2D", [1, 3, 3, 4], [0, 0, 0, 0]),
    ([1, 5, 5, 2], [3, 3, 2, 4], 2, b"VALID", 1, "Conv2D", [1, 2, 2, 4], [0, 0, 0, 0]),
    ([1, 7, 7, 2], [3, 3, 2, 4], 1, b"VALID", 2, "Conv2D", [1, 3, 3, 4], [0, 0, 0, 0]),
    ([1, 32, 32, 8], [3, 3, 8, 2], 1, b"VALID", 1, "DepthwiseConv2dNative", [1, 30, 30, 16], [0, 0, 0, 0]),
    ([2, 3, 3, 1], [3, 3, 1, 1], 15, b"VALID", 1, "Conv2D", [2, 1, 1, 1], [0, 0, 0, 0]),
]


@pytest.mark.parametrize("data, filt, stride, padding, dilation, kind, out, pads", GEOMETRY)
def test_geometry_matches_tensorflow(gl, tf_run, data, filt, stride, padding, dilation, kind, out, pads):
    strides, dilations = [1, stride, stride, 1], [1, dilation, dilation, 1]
    shape, got_pads = gl.OpsConv2DBase.gen_conv2d_info(data, filt, strides, padding, dilations, kind)
    assert (shape, got_pads) == (out, pads)

    def build(tf):
        x = tf.zeros(data)
        w = tf.zeros(filt)
        if kind == "Conv2D":
            tf.nn.conv2d(x, w, strides, padding.decode(), dilations=dilations, name="y")
        elif dilation == 1:
            tf.nn.depthwise_conv2d_native(x, w, strides, padding.decode(), name="y")
    if kind == "Conv2D" or dilation == 1:
        assert list(tf_run(build, "y").shape) == out


GEOMETRY_ERRORS = [
    (dict(data=[1, 5, 5]), r"^\[ERROR\] c Conv2D input0 shape error$"),
    (dict(filt=[3, 3, 2]), r"^\[ERROR\] c Conv2D input1 shape error$"),
    (dict(filt=[3, 3, 4, 4]), r"^\[ERROR\] c in channel error$"),
    (dict(strides=[1, 16, 1, 1]), r"^\[ERROR\] c strides H: 16, W: 1 should not be larger than 15$"),
    (dict(dilations=[1, 1, 16, 1]), r"^\[ERROR\] c dilation H: 1, W: 16 should not be larger than 15$"),
    (dict(kind="Conv3D"), r'^\[BUG\] Unsupported conv2d type "Conv3D"$'),
    # no output size: refused naming the node instead of a bare division failure
    (dict(strides=[1, 0, 1, 1]), r"^\[ERROR\] c strides H: 0, W: 1 must be at least 1$"),
    (dict(filt=[7, 3, 2, 4]), r"^\[ERROR\] c VALID convolution: the filter covers 7x3 but the input is 5x5$"),
    (dict(filt=[3, 3, 2, 4], dilations=[1, 1, 3, 1]), r"^\[ERROR\] c VALID convolution: the filter covers 3x7"),
    (dict(padding=b"EXPLICIT"), r"^\[ERROR\] c padding mode: EXPLICIT is not supported$"),
]


@pytest.mark.parametrize("over, message", GEOMETRY_ERRORS)
def test_geometry_refusals(gl, over, message):
    args = dict(data=[1, 5, 5, 2], filt=[3, 3, 2, 4], strides=[1, 1, 1, 1], padding=b"VALID",
                dilations=[1, 1, 1, 1], kind="Conv2D")
    args.update(over)
    with pytest.raises(AssertionError, match=message):
        gl.OpsConv2DBase.gen_conv2d_info(args["data"], args["filt"], args["strides"], args["padding"],
                                         args["dilations"], args["kind"], "c")


# ---- shapes and limits ----------------------------------------------------------------

def conv(tf, x, w, strides=(1, 1), padding="VALID", dilations=(1, 1)):
    return tf.nn.conv2d(x, w, [1, *strides, 1], padding, dilations=[1, *dilations, 1], name="op")


def dwconv(tf, x, w, strides=(1, 1), padding="VALID"):
    return tf.nn.depthwise_conv2d_native(x, w, [1, *strides, 1], padding, name="op")


CONV_SHAPES = [  # data, filter, strides, padding -> cmd_op, merge flag
    ([1, 28, 28, 1], [7, 7, 1, 4], (4, 4), "VALID", "DepthwiseConv2d", False),
    ([1, 28, 28, 1], [3, 3, 1, 4], (1, 1), "SAME", "Conv2D", False),
    ([1, 20, 20, 3], [15, 15, 3, 4], (1, 1), "SAME", "Conv2D", False),
    ([1, 10, 224, 4], [3, 2, 4, 8], (1, 2), "VALID", "Conv2D", True),
    ([1, 10, 225, 4], [3, 2, 4, 8], (1, 2), "VALID", "Conv2D", False),
    ([1, 10, 224, 4], [3, 2, 4, 8], (1, 2), "SAME", "Conv2D", True),  # no column of padding
    ([1, 10, 224, 4], [3, 3, 4, 8], (1, 2), "SAME", "Conv2D", False),
    ([255, 4, 4, 2], [1, 1, 2, 2], (1, 1), "VALID", "Conv2D", True),
]


@pytest.mark.parametrize("data, filt, strides, padding, cmd_op, merge", CONV_SHAPES)
def test_conv2d_shape_path_and_merge(wire, tf_run, data, filt, strides, padding, cmd_op, merge):
    op, _ = wire("OpsConv2D", [("x", data), ("w", rand(*filt))], lambda tf, x, w: conv(tf, x, w, strides, padding))
    assert op.gen_shape() is True
    out = list(tf_run(lambda tf: conv(tf, tf.zeros(data), tf.zeros(filt), strides, padding), "op").shape)
    assert op.shape == out and op.size == 2 * int(np.prod(out))
    assert (op.cmd_op, op.merge_width_channel) == (cmd_op, merge)
    assert op._extra_info == "NHWC, strides: [1, %d, %d, 1], %s" % (*strides, padding)


def test_conv2d_merge_needs_unit_dilation(wire):
    op, _ = wire("OpsConv2D", [("x", [1, 10, 224, 4]), ("w", rand(3, 2, 4, 8))],
                 lambda tf, x, w: conv(tf, x, w, (1, 2), "VALID", (2, 1)))
    assert op.gen_shape() and op.merge_width_channel is False


CONV_LIMITS = [  # data, filter, strides, padding, message
    ([256, 4, 4, 2], [1, 1, 2, 2], (1, 1), "VALID", r"^\[ERROR\] op Conv2D input op0 batch 256 not supported, batch"),
    ([1, 28, 28, 1], [7, 8, 1, 4], (1, 1), "VALID", r"^\[ERROR\] op when Conv2D input_channel is 1, filter height \* width"),
    ([1, 28, 28, 1], [12, 1, 1, 4], (1, 1), "VALID", r"^\[ERROR\] op when Conv2D input_channel is 1, filter height and width"),
    ([1, 28, 28, 1], [3, 3, 1, 4], (5, 1), "VALID", r"^\[ERROR\] op when Conv2D input_channel is 1, strides must <= 4$"),
    ([1, 28, 28, 2], [16, 3, 2, 4], (1, 1), "VALID", r"^\[ERROR\] op filter H: 16, W: 3 should not be larger than 15$"),
]


@pytest.mark.parametrize("data, filt, strides, padding, message", CONV_LIMITS)
def test_conv2d_limits(wire, data, filt, strides, padding, message):
    op, _ = wire("OpsConv2D", [("x", data), ("w", rand(*filt))], lambda tf, x, w: conv(tf, x, w, strides, padding))
    with pytest.raises(AssertionError, match=message):
        op.gen_shape()
    assert op.cmd_op == ""


def test_conv2d_waits_for_shapes_and_checks_the_format_first(wire, gl, tracker):
    op, (x, w) = wire("OpsConv2D", [("x", [1, 8, 8, 2]), ("w", rand(3, 3, 2, 4))], conv)
    late = gl.OpsPlaceholder("late", {}, tracker)
    op.input_ops = [late, w]
    assert op.gen_shape() is False and op.shape is None
    late.gen_shape([1, 8, 8, 2])
    assert op.gen_shape() is True and op.shape == [1, 6, 6, 4]
    op._data_format = b"NCHW"
    op.input_ops = [gl.OpsPlaceholder("none", {}, tracker), w]
    with pytest.raises(AssertionError, match=r"^\[ERROR\] op data format error$"):
        op.gen_shape()


def test_conv2d_needs_a_constant_filter_and_its_input_count(wire):
    op, (x, w) = wire("OpsConv2D", [("x", [1, 8, 8, 2]), ("w", [3, 3, 2, 4])], conv)
    with pytest.raises(AssertionError, match=r"^\[ERROR\] op Conv2D input op1 must be prepared: its filter 'w' is computed when the "
                                             r"model runs, not known when it compiles$"):
        op.gen_shape()
    op2, (x2, w2) = wire("OpsConv2D", [("x", [1, 8, 8, 2]), ("w", rand(3, 3, 2, 4))], conv)
    op2.input_ops = [x2, w2, w2]
    with pytest.raises(AssertionError, match=r"^\[ERROR\] op Conv2D input_ops error: 3 inputs \(x, w, w\), where Conv2D reads 2 "
                                             r"inputs; a control input of the node counts as an input$"):
        op2.gen_shape()


DS_LIMITS = [  # data, filter, strides, padding, message
    ([1, 28, 28, 2], [7, 7, 2, 1], (4, 4), "VALID", None),
    ([1, 28, 28, 2], [3, 3, 2, 1], (1, 1), "SAME", r"^\[ERROR\] op padding mode: SAME is not supported$"),
    ([1, 28, 28, 2], [1, 1, 2, 1], (1, 1), "SAME", r"^\[ERROR\] op padding mode: SAME is not supported$"),
    ([1, 28, 28, 2], [7, 8, 2, 1], (1, 1), "VALID", r"^\[ERROR\] op DepthwiseConv2dNative filter height \* width"),
    ([1, 28, 28, 2], [12, 1, 2, 1], (1, 1), "VALID", r"^\[ERROR\] op DepthwiseConv2dNative filter height and width"),
    ([1, 28, 28, 2], [3, 3, 2, 1], (1, 5), "VALID", r"^\[ERROR\] op DepthwiseConv2dNative strides must <= 4$"),
    ([256, 8, 8, 2], [3, 3, 2, 1], (1, 1), "VALID", r"^\[ERROR\] op Depthwise input op0 batch 256 not supported"),
]


@pytest.mark.parametrize("data, filt, strides, padding, message", DS_LIMITS)
def test_depthwise_shape_and_limits(wire, tf_run, data, filt, strides, padding, message):
    op, _ = wire("OpsDepthwiseConv2dNative", [("x", data), ("w", rand(*filt))],
                 lambda tf, x, w: dwconv(tf, x, w, strides, padding))
    if message:
        with pytest.raises(AssertionError, match=message):
            op.gen_shape()
        assert op.size == 0 and op.cmd_op == ""
        return
    assert op.gen_shape() is True
    out = list(tf_run(lambda tf: dwconv(tf, tf.zeros(data), tf.zeros(filt), strides, padding), "op").shape)
    assert op.shape == out and op.cmd_op == "DepthwiseConv2d"
    assert [op._pad_top, op._pad_bottom, op._pad_left, op._pad_right] == [0, 0, 0, 0]


def test_constant_inputs_are_refused_naming_the_node(wire):
    op, _ = wire("OpsConv2D", [("x", rand(1, 4, 4, 2)), ("w", rand(1, 1, 2, 2))], conv)
    with pytest.raises(AssertionError, match=r"^\[ERROR\] op Conv2D: every input is constant"):
        op.prepare_content()
    live, _ = wire("OpsDepthwiseConv2dNative", [("x", [1, 4, 4, 2]), ("w", rand(1, 1, 2, 2))], dwconv)
    assert live.prepare_content() is None


# ---- weights --------------------------------------------------------------------------

def layout(gl, kind, shape, value, bias=None):
    values, codes = gl.instr_gen.layout_weights(kind, dict(
        weight_shape=shape, weight_value=np.asarray(value, np.float64).ravel(), bias_value=bias,
        weight_format="int16", bias_format="int16", weight_scale=None, bias_scale=None,
        data_format="int16", out_format="int16"))
    return values, codes


def test_conv2d_weights_merged_and_laid_out_once(wire, gl, recorder):
    filt, bias = rand(3, 2, 4, 8), rand(8, seed=1)
    op, (x, w, b) = wire("OpsConv2DBiasAdd", [("x", [1, 10, 6, 4]), ("w", filt), ("b", bias)],
                         lambda tf, x, w, b: conv(tf, x, w, (1, 2)))
    op.gen_shape()
    op.update_weights()
    a = op._cmd_attrs
    assert (a["weight_shape"], a["data_shape"], a["out_shape"]) == ([3, 1, 8, 8], [1, 10, 3, 8], [1, 8, 3, 8])
    assert a["weight_format"] == "HWIO" and a["compress_enable"] is False
    expected, codes = layout(gl, "Conv2D", [3, 1, 8, 8], filt, list(bias.astype(np.float64)))
    np.testing.assert_array_equal(np.asarray(w.value), expected)
    assert list(w.hard_value) == codes.tolist() and w.size == 2 * len(expected)
    assert w._weights_processed and b._weights_processed and list(b.value) == [] and b.size == 0
    # a second convolution on the same filter without the bias keeps its own attributes and
    # lays out a copy of its own: the shared stream holds the first one's bias
    other, _ = wire("OpsConv2D", [("x", [1, 10, 6, 4]), ("w", filt)], lambda tf, x, w: conv(tf, x, w, (1, 2)))
    other.input_ops = [x, w]
    other.gen_shape()
    other.update_weights()
    assert other._cmd_attrs["weight_shape"] == [3, 1, 8, 8] and other._cmd_attrs["bias_value"] is None
    np.testing.assert_array_equal(np.asarray(w.value), expected)
    own, own_codes = layout(gl, "Conv2D", [3, 1, 8, 8], filt, None)
    np.testing.assert_array_equal(np.asarray(other.ro_value), own)
    assert list(other.ro_hard_value) == own_codes.tolist() and other.ro_size == 2 * len(own) < w.size


def test_one_channel_conv2d_weights_for_the_depthwise_engine(wire, config):
    config.CONV2D_COMPRESS_ENABLE = True
    op, (x, w) = wire("OpsConv2D", [("x", [1, 28, 28, 1]), ("w", rand(3, 3, 1, 16))], conv)
    op.gen_shape()
    op.update_weights()
    a = op._cmd_attrs
    assert (a["data_shape"], a["out_shape"], a["weight_shape"]) == ([1, 1, 28, 28], [1, 16, 26, 26], [3, 3, 1, 16])
    assert a["weight_format"] == "HWCM" and a["compress_enable"] is False


@pytest.mark.parametrize("listed, enabled", [([], True), (["w"], False), (["op"], True)])
@pytest.mark.parametrize("key", ["EXCLUDE_COMPRESS_OPS", "EXCLUDE_CONV2D_COMPRESS_OPS"])
def test_compression_switch_and_record(wire, config, capsys, key, listed, enabled):
    config.CONV2D_COMPRESS_ENABLE, config.PRINT_WEIGHTS = True, True
    setattr(config, key, listed)
    op, (x, w) = wire("OpsConv2D", [("x", [1, 8, 8, 4]), ("w", rand(3, 3, 4, 8))], conv)
    op.gen_shape()
    op.update_weights()
    assert op._cmd_attrs["compress_enable"] is enabled
    info = w._weights_compress_info
    printed = capsys.readouterr().out
    if not enabled:
        assert info is None and "w: " not in printed
        return
    assert info.mask_len + info.compress_len == 2 * len(w.hard_value)
    assert "w: [3, 3, 4, 8]\n" in printed


@pytest.mark.parametrize("limit, passes", [(2304, True), (2303, False)])
def test_compression_size_limit_is_checked_before_the_filter_changes(wire, config, limit, passes):
    config.CONV2D_COMPRESS_ENABLE, config.MAC_UNIT, config.COMPRESS_MAX_WEIGHT_NUMS = True, 16, limit
    filt = rand(3, 3, 15, 16)
    op, (x, w, b) = wire("OpsConv2DBiasAdd", [("x", [1, 8, 8, 15]), ("w", filt), ("b", rand(16))],
                         lambda tf, x, w, b: conv(tf, x, w))
    op.gen_shape()
    if passes:
        op.update_weights()
        assert w._weights_compress_info is not None
        return
    with pytest.raises(AssertionError, match=r"^op Conv2D weight num cannot be greater than 2303, weight h\(3\), "
                                             r"w\(3\), ci\(16->16\), co\(16->16\)$"):
        op.update_weights()
    np.testing.assert_array_equal(np.asarray(w.value), filt.ravel())
    assert not w._weights_processed and len(b.value) == 16


def test_pruning_zeroes_the_smallest_weights_before_the_layout(wire, config):
    filt = np.arange(1, 17, dtype=np.float32).reshape(1, 1, 4, 4)
    config.PRUNE_OPS_RATIO = {"w": 25}
    op, (x, w) = wire("OpsConv2D", [("x", [1, 2, 2, 4]), ("w", filt)], conv)
    op.gen_shape()
    op.update_weights()
    assert sorted(np.asarray(w.value).tolist()) == [0.0] * 4 + list(range(5, 17))


def test_depthwise_weights_and_shared_filter(wire, gl):
    filt, bias = rand(3, 3, 8, 2), rand(16, seed=2)
    op, (x, w, b) = wire("OpsDepthwiseConv2dBiasAdd", [("x", [1, 28, 28, 8]), ("w", filt), ("b", bias)],
                         lambda tf, x, w, b: dwconv(tf, x, w))
    op.gen_shape()
    op.update_weights()
    a = op._cmd_attrs
    assert (a["data_shape"], a["out_shape"], a["weight_shape"]) == ([1, 8, 28, 28], [1, 16, 26, 26], [3, 3, 8, 2])
    assert a["weight_format"] == "HWCM" and a["compress_enable"] is False
    expected, _ = layout(gl, "DepthwiseConv2d", [3, 3, 8, 2], filt, list(bias.astype(np.float64)))
    np.testing.assert_array_equal(np.asarray(w.value), expected)
    assert len(expected) == filt.size + 16 and list(b.value) == [] and b.size == 0


# ---- scratch --------------------------------------------------------------------------

TMP_SIZES = [  # class, data, filter, strides -> tmp_size, size
    ("OpsConv2D", [1, 28, 28, 3], [3, 3, 3, 16], 1, 0, 26 * 26 * 16 * 2),
    ("OpsConv2D", [1, 28, 28, 1], [3, 3, 1, 16], 1, 21632, 21632),
    ("OpsConv2D", [1, 28, 28, 1], [3, 3, 1, 1], 1, 0, 26 * 26 * 2),
    ("OpsDepthwiseConv2dNative", [1, 28, 28, 1], [3, 3, 1, 1], 1, 0, 26 * 26 * 2),
    ("OpsDepthwiseConv2dNative", [1, 30, 30, 1], [3, 3, 1, 4], 1, 6272, 6272),
    ("OpsDepthwiseConv2dNative", [1, 32, 32, 8], [3, 3, 8, 1], 2, 3600, 16384),
    ("OpsDepthwiseConv2dNative", [1, 4, 4, 8], [1, 1, 8, 2], 1, 512, 512),
]


@pytest.mark.parametrize("cls, data, filt, stride, tmp, size", TMP_SIZES)
def test_scratch_sizes_and_repeated_sizing(wire, cls, data, filt, stride, tmp, size):
    build = (lambda tf, x, w: conv(tf, x, w, (stride, stride))) if cls == "OpsConv2D" else \
        (lambda tf, x, w: dwconv(tf, x, w, (stride, stride)))
    op, _ = wire(cls, [("x", data), ("w", rand(*filt))], build)
    op.gen_shape()
    for _ in range(2):  # sizing twice gives the same figures
        op.acquire_tmp_size()
        assert (op.tmp_size, op.size) == (tmp, size)


# ---- commands -------------------------------------------------------------------------

def placed(op, ins, data_addr=0x100, weight_addr=0x40, out_addr=0x2000, tmp_addr=0x8000, cmd_addr=0x400,
           out_role=""):
    x, w = ins[0], ins[1]
    x._io_type, x.data_addr = "in", data_addr
    w._io_type, w.data_addr = "const", weight_addr
    op._io_type, op.data_addr, op.tmp_addr, op.cmd_addr = out_role, out_addr, tmp_addr, cmd_addr
    op.gen_shape()
    op.update_weights()
    op.acquire_tmp_size()
    op.write_op_cmd()
    return op


@pytest.mark.parametrize("filter_width, merge_strides, stride_width", [(2, (1, 2), 1), (3, (2, 2), 2)])
def test_conv2d_command(wire, gl, fields_of, filter_width, merge_strides, stride_width):
    op, ins = wire("OpsConv2D", [("x", [1, 10, 12, 4]), ("w", rand(3, filter_width, 4, 8))],
                   lambda tf, x, w: conv(tf, x, w, merge_strides))
    placed(op, ins, out_role="separate_out")
    (kind, f), = fields_of(op)
    assert kind == "conv2d" and op.cmd_type == ["conv2d"] and len(op.cmd) == 12
    assert (f["data_addr"], f["weight_addr"], f["out_addr"], f["next_cmd_addr"]) == \
        (DATA_IN | 0x100, WEIGHT | 0x40, DATA_OUT | 0x2000, CMD | (0x400 + 12 * 4))
    assert (f["stride_height"], f["stride_width"]) == (merge_strides[0], stride_width)
    # the words are those the generator's host entry gives for the same request
    a = op._cmd_attrs
    request = dict(data_shape=a["data_shape"], weight_shape=a["weight_shape"], out_shape=a["out_shape"],
                   bias_value=None, data_addr=DATA_IN | 0x100, weight_addr=WEIGHT | 0x40,
                   out_addr=DATA_OUT | 0x2000, cmd_addr=CMD | 0x400, dilation_height=1, dilation_width=1,
                   stride_height=merge_strides[0], stride_width=stride_width, padding_top=0, padding_bottom=0,
                   padding_left=0, padding_right=0, weight_format="HWIO")
    assert (list(op.cmd_type), list(op.cmd)) == tuple(map(list, gl.instr_gen.gen_op_cmd("Conv2D", request)))
    # the command attributes keep what the command read
    assert {k: a[k] for k in request} == dict(request, bias_value=a["bias_value"])
    assert a["weight_len"] == len(ins[1].value) and "scale" not in a


DS_CASES = [  # class, data, filter -> kinds
    ("OpsDepthwiseConv2dNative", [1, 10, 10, 1], [3, 3, 1, 1], ["ds_conv2d"]),
    ("OpsDepthwiseConv2dNative", [1, 10, 10, 1], [3, 3, 1, 4], ["ds_conv2d", "transpose"]),
    ("OpsConv2D", [1, 10, 10, 1], [3, 3, 1, 8], ["ds_conv2d", "transpose"]),
    ("OpsDepthwiseConv2dNative", [1, 10, 10, 3], [3, 3, 3, 1], ["transpose", "ds_conv2d", "transpose"]),
    ("OpsDepthwiseConv2dBiasAdd", [1, 10, 10, 3], [3, 3, 3, 4], ["transpose", "ds_conv2d", "transpose"]),
]


@pytest.mark.parametrize("out_role", ["", "separate_out"])
@pytest.mark.parametrize("cls, data, filt, kinds", DS_CASES)
def test_depthwise_sequence_addresses_and_chain(wire, fields_of, cls, data, filt, kinds, out_role):
    inputs = [("x", data), ("w", rand(*filt))]
    if "BiasAdd" in cls:
        inputs.append(("b", rand(filt[2] * filt[3])))
    build = conv if cls == "OpsConv2D" else dwconv
    op, ins = wire(cls, inputs, lambda tf, x, w, *b: build(tf, x, w))
    placed(op, ins, out_role=out_role)
    assert op.cmd_type == kinds and len(op.cmd) == {1: 14, 2: 21, 3: 28}[len(kinds)]
    cmds = fields_of(op)
    # each command's place follows the words before it
    at = 0x400
    for kind, f in cmds:
        at += 4 * {"transpose": 7, "ds_conv2d": 14}[kind]
        assert f["next_cmd_addr"] == CMD | at
    out_space = DATA_OUT if out_role else DATA
    last = cmds[-1][1]
    assert last["out_addr"] == out_space | 0x2000
    ds = dict(cmds)["ds_conv2d"]
    assert ds["weight_addr"] == WEIGHT | 0x40 and ds["add_bias"] == ("BiasAdd" in cls)
    # the command attributes keep what the depthwise command read
    a = op._cmd_attrs
    assert [a[k] for k in ("data_addr", "weight_addr", "out_addr", "cmd_addr", "stride_height")] == \
        [ds["data_addr"], ds["weight_addr"], ds["out_addr"], ds["next_cmd_addr"] - 14 * 4, 1]
    channel, multi = filt[2], filt[3]
    if channel > 1:
        planar = cmds[0][1]
        assert (planar["batch"], planar["total_row"], planar["total_col"]) == (1, 100, channel)
        assert planar["data_addr"] == DATA_IN | 0x100
        # the channel-planar copy: in the output region, or, for a separate output in
        # DATA_OUT, in the operator's own DATA scratch behind the result
        copy = DATA | (0x8000 + op._size) if out_role else DATA | 0x2000
        assert planar["out_addr"] == copy and ds["data_addr"] == copy
        assert ds["out_addr"] == DATA | 0x8000
        if out_role:
            assert op.tmp_size == op._size + ins[0].size
    elif multi > 1:
        assert ds["data_addr"] == DATA_IN | 0x100 and ds["out_addr"] == DATA | 0x8000
    else:
        assert ds["out_addr"] == out_space | 0x2000
    if channel * multi > 1:
        back = last
        out = op.shape
        assert (back["batch"], back["total_row"], back["total_col"]) == (out[0], out[3], out[1] * out[2])
        assert back["data_addr"] == ds["out_addr"]


@pytest.mark.parametrize("dilations", [[1, 2, 1, 1], [1, 1, 2, 1]])
def test_depthwise_dilation_is_refused(wire, dilations):
    op, ins = wire("OpsDepthwiseConv2dNative", [("x", [1, 10, 10, 1]), ("w", rand(3, 3, 1, 1))], dwconv)
    op.gen_shape()
    op._dilations = dilations
    with pytest.raises(AssertionError, match=r"^\[ERROR\] op DepthwiseConv2d dilation is not supported$"):
        op.write_op_cmd()
    assert list(op.cmd) == []


def test_depthwise_operators_sharing_filter_and_bias_both_add_it(wire, gl, words_of):
    filt, bias = rand(3, 3, 2, 1), rand(2)
    first, (x, w, b) = wire("OpsDepthwiseConv2dBiasAdd", [("x", [1, 8, 8, 2]), ("w", filt), ("b", bias)],
                            lambda tf, x, w, b: dwconv(tf, x, w))
    second, _ = wire("OpsDepthwiseConv2dBiasAdd", [("x", [1, 8, 8, 2]), ("w", filt), ("b", bias)],
                     lambda tf, x, w, b: dwconv(tf, x, w), name="op")
    second.input_ops = [x, w, b]
    for op in (first, second):
        placed(op, [x, w, b])
    table = gl.instr_gen.DepthwiseConv2dCmd.DS_CONV2D_CMD_LIST
    word, (hi, lo) = table["add_bias"]
    for op in (first, second):
        words = dict(words_of(op))["ds_conv2d"]
        assert (words[word] >> lo) & ((1 << (hi - lo + 1)) - 1) == 1


# ---- counts and FLOPs -------------------------------------------------------------------

COUNTS = [  # class, data, filter, bias -> weights, flops
    ("OpsConv2D", [1, 28, 28, 8], [3, 3, 8, 16], 0, 1152, 2 * 26 * 26 * 3 * 3 * 8 * 16),
    ("OpsConv2DBiasAdd", [1, 28, 28, 8], [3, 3, 8, 16], 16, 1168, 26 * 26 * 16 * 145),
    ("OpsDepthwiseConv2dNative", [1, 28, 28, 8], [3, 3, 8, 2], 0, 144, 2 * 26 * 26 * 3 * 3 * 8 * 2),
    ("OpsDepthwiseConv2dBiasAdd", [1, 28, 28, 8], [3, 3, 8, 2], 16, 160, 26 * 26 * 16 * 19),
    ("OpsConv2D", [1, 28, 28, 1], [3, 3, 1, 16], 0, 144, 2 * 26 * 26 * 3 * 3 * 1 * 16),
]


@pytest.mark.parametrize("cls, data, filt, bias, weights, flops", COUNTS)
def test_weight_counts_and_flops(wire, cls, data, filt, bias, weights, flops):
    inputs = [("x", data), ("w", rand(*filt))] + ([("b", rand(bias))] if bias else [])
    build = conv if "Depthwise" not in cls else dwconv
    op, _ = wire(cls, inputs, lambda tf, x, w, *b: build(tf, x, w))
    op.gen_shape()
    assert (op.get_weights_num(), op.get_flops()) == (weights, flops)
    op.update_weights()  # the layout changes values, never the counted shapes
    assert op.get_weights_num() == weights


# ---- whole compiles -------------------------------------------------------------------------

def test_conv_stack_compiles(compile_graph, tf_run):
    w1, w2, w3 = rand(3, 3, 3, 8), rand(3, 3, 8, 16, seed=1), rand(1, 1, 16, 4, seed=2)

    def build(tf):
        x = tf.placeholder(tf.float32, [1, 32, 32, 3], name="input")
        y = tf.nn.conv2d(x, w1, [1, 2, 2, 1], "SAME", name="c_same")
        y = tf.nn.conv2d(y, w2, [1, 2, 2, 1], "VALID", name="c_valid")
        y = tf.nn.conv2d(y, w3, [1, 1, 1, 1], "SAME", name="c_point")
        tf.identity(y, name="output")
    driver, ops, parcel = compile_graph(build, {"input": [1, 32, 32, 3]}, ["output"])
    for name in ("c_same", "c_valid", "c_point"):
        expected = list(tf_run(lambda tf: build(tf), name, {"input": np.zeros([1, 32, 32, 3], np.float32)}).shape)
        assert ops[name].shape == expected
        assert ops[name].cmd_type == ["conv2d"] and len(ops[name].cmd) == 12
    assert [ops["c_same"]._pad_top, ops["c_same"]._pad_bottom] == [0, 1]
    assert len(parcel.head["cmd_content"]) >= 4 * 36


@pytest.mark.parametrize("multiplier, kinds", [(1, ["transpose", "ds_conv2d", "transpose"]),
                                              (4, ["transpose", "ds_conv2d", "transpose"])])
def test_depthwise_compiles(compile_graph, multiplier, kinds):
    w = rand(3, 3, 6, multiplier)

    def build(tf):
        x = tf.placeholder(tf.float32, [1, 12, 12, 6], name="input")
        y = tf.nn.depthwise_conv2d_native(x, w, [1, 1, 1, 1], "VALID", name="dw")
        tf.identity(y, name="output")
    driver, ops, parcel = compile_graph(build, {"input": [1, 12, 12, 6]}, ["output"])
    dw = ops["dw"]
    assert dw.shape == [1, 10, 10, 6 * multiplier] and dw.cmd_type == kinds and len(dw.cmd) == 28
    assert dw.tmp_size == 10 * 10 * 6 * multiplier * 2 and dw.tmp_addr >= 0
    assert dw.get_flops() == 2 * 10 * 10 * 9 * 6 * multiplier


def run_depthwise_command(memory, f, stream):
    """What one ds_conv2d command computes, read from its fields: the channels-last input at
    its data address, each channel's kh x kw window (and bias) from the weight stream, the
    result at its output address."""
    c, m = f["channel"], f["multi_channel"]
    kh, kw, sh, sw = f["filter_height"], f["filter_width"], f["stride_height"], f["stride_width"]
    h, w, oh, ow = f["in_height"], f["in_width"], f["out_height"], f["out_width"]
    x = memory.read(f["data_addr"], f["batch"] * h * w * c).reshape(f["batch"], h, w, c)
    x = np.pad(x, [(0, 0), (f["padding_top"], f["padding_bottom"]), (f["padding_left"], f["padding_right"]), (0, 0)])
    rows = np.asarray(stream, np.float64).reshape(c * m, -1)
    out = np.zeros([f["batch"], oh, ow, c * m])
    for ch in range(c * m):
        window = rows[ch, :kh * kw].reshape(kh, kw)
        for i in range(oh):
            for j in range(ow):
                out[:, i, j, ch] = (x[:, i * sh:i * sh + kh, j * sw:j * sw + kw, ch // m] * window).sum(axis=(1, 2))
        if f["add_bias"]:
            out[..., ch] += rows[ch, kh * kw]
    memory.write(f["out_addr"], out)


@pytest.mark.parametrize("with_bias", [False, True])
def test_one_channel_depthwise_is_its_command_alone(compile_graph, tf_run, fields_of, memory_model, with_bias):
    # Once, every depthwise asked for the address of a scratch that one channel of
    # multiplier 1 never gets, and the compile stopped with a [BUG].
    w = rand(3, 3, 1, 1)

    def build(tf):
        x = tf.placeholder(tf.float32, [1, 6, 6, 1], name="input")
        y = tf.nn.depthwise_conv2d_native(x, w, [1, 1, 1, 1], "VALID", name="dw")
        if with_bias:
            y = tf.nn.bias_add(y, np.array([0.5], np.float32))
        tf.identity(y, name="output")
    driver, ops, parcel = compile_graph(build, {"input": [1, 6, 6, 1]}, ["output"])
    dw = next(op for op in driver._ops if op.type.startswith("Depthwise"))
    x = rand(1, 6, 6, 1, seed=3)
    expected = tf_run(build, "output", {"input": x})
    assert dw.shape == list(expected.shape) == [1, 4, 4, 1]
    assert dw.cmd_type == ["ds_conv2d"] and len(dw.cmd) == 14 and dw.tmp_size == 0
    # The command's words, run on the address spaces with the weight stream it reads, and
    # the output's copy behind it, give TensorFlow's result in DATA_OUT.
    (kind, f), = fields_of(dw)
    data, weight = dw.input_ops[0], dw.input_ops[1]
    assert f["data_addr"] == memory_model.relative(data) and f["weight_addr"] == memory_model.relative(weight)
    memory = memory_model.Memory()
    memory.write(f["data_addr"], x)
    run_depthwise_command(memory, f, weight.value)
    (out,) = [op for op in driver._ops if op.io_type == "separate_out"]
    for move, r in memory_model.data_moves(out):
        memory.run(move, r)
    got = memory.read(memory_model.relative(out), expected.size).reshape(expected.shape)
    np.testing.assert_allclose(got, expected, rtol=2e-3, atol=2e-3)
