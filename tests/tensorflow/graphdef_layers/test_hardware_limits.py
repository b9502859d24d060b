"""The engines' limits in one table: each row at its bound and one past it, against the
refusal of the operator hook that checks it, and the support notes that state it."""
import numpy as np
import pytest


def rand(*shape):
    return np.random.default_rng(0).standard_normal(shape).astype(np.float32)


@pytest.fixture
def placeholder(gl, tracker):
    def make(name, shape, value=None):
        p = gl.OpsPlaceholder(name, {}, tracker)
        p.gen_shape(list(shape))
        if value is not None:
            p.value = list(np.asarray(value).ravel())
            p._update_prepared_info()
        return p
    return make


def sides_of(taps):
    """A filter of `taps` taps whose sides both fit the depthwise engine (11)."""
    return next((h, taps // h) for h in range(2, 12) if taps % h == 0 and taps // h <= 11)


def depthwise(wire, kh, kw, stride=1, data=24):
    op, _ = wire("OpsDepthwiseConv2dNative", [("x", [1, data, data, 1]), ("w", rand(kh, kw, 1, 1))],
                 lambda tf, x, w: tf.nn.depthwise_conv2d_native(x, w, [1, stride, stride, 1], "VALID", name="op"))
    return op.gen_shape


def conv(wire, kh=1, kw=1, stride=1, dilation=1, batch=1, data=40):
    op, _ = wire("OpsConv2D", [("x", [batch, data, data, 2]), ("w", rand(kh, kw, 2, 2))],
                 lambda tf, x, w: tf.nn.conv2d(x, w, [1, stride, stride, 1], "VALID",
                                               dilations=[1, dilation, dilation, 1], name="op"))
    return op.gen_shape


def pool(wire, k):
    op, _ = wire("OpsMaxPool", [("x", [1, 240, 240, 1])],
                 lambda tf, x: tf.nn.max_pool2d(x, [1, k, k, 1], [1, k, k, 1], "VALID", name="op"))
    return op.gen_shape


def transpose(gl, tracker, placeholder, channel):
    op = gl.OpsTranspose("t", {}, tracker)
    op.input_ops = [placeholder("x", [4, 6, channel]), placeholder("p", [3], [1, 0, 2])]
    return op.gen_shape


def pad(gl, tracker, placeholder, rank):
    op = gl.OpsPad("p", {}, tracker)
    op.input_ops = [placeholder("x", [1] * (rank - 1) + [2]), placeholder("pads", [rank, 2], [[0, 0]] * rank)]
    assert op.gen_shape()
    op.data_addr = op.cmd_addr = op.input_ops[0].data_addr = 0
    return op.write_op_cmd


def multiplier(gl, m):
    request = dict(cmd_addr=0, data_addr=0, weight_addr=0, out_addr=0, bias_value=None,
                   data_shape=[1, 1, 4, 4], weight_shape=[1, 1, 1, m], out_shape=[1, m, 4, 4],
                   stride_height=1, stride_width=1, padding_top=0, padding_bottom=0, padding_left=0,
                   padding_right=0)
    return lambda: gl.instr_gen.gen_op_cmd("DepthwiseConv2d", request)


# row -> (the hook run with a value, the refusal past the bound)
CASES = {
    "depthwise_taps": (lambda f, v: depthwise(f["wire"], *sides_of(v)),
                       r"DepthwiseConv2dNative filter height \* width should <= 49$"),
    "depthwise_side": (lambda f, v: depthwise(f["wire"], v, 1), r"filter height and width should <= 11$"),
    "depthwise_stride": (lambda f, v: depthwise(f["wire"], 1, 1, stride=v), r"strides must <= 4$"),
    "conv_side": (lambda f, v: conv(f["wire"], kh=v), r"filter H: 16, W: 1 should not be larger than 15$"),
    "conv_stride": (lambda f, v: conv(f["wire"], stride=v), r"strides H: 16, W: 16 should not be larger than 15$"),
    "dilation": (lambda f, v: conv(f["wire"], kh=2, kw=2, dilation=v),
                 r"dilation H: 16, W: 16 should not be larger than 15$"),
    "pool_side": (lambda f, v: pool(f["wire"], v), r"ksize must in range \[1, 15\]$"),
    "batch": (lambda f, v: conv(f["wire"], batch=v, data=2), r"batch 256 not supported, batch should less than 256$"),
    "transpose_channels": (lambda f, v: transpose(f["gl"], f["tracker"], f["placeholder"], v),
                           r"channel 256 not supported, channel should less than 256$"),
    "pad_rank": (lambda f, v: pad(f["gl"], f["tracker"], f["placeholder"], v), r"Pad input shape len > 4 not supported$"),
    "depthwise_multiplier": (lambda f, v: multiplier(f["gl"], v), r"multi_channel 256 not supported$"),
}


def test_every_row_has_its_case(gl):
    assert set(gl._HARDWARE_LIMITS) == set(CASES)


@pytest.mark.parametrize("name", sorted(CASES))
def test_each_limit_at_and_past_its_bound(gl, wire, tracker, placeholder, name):
    fixtures = dict(gl=gl, wire=wire, tracker=tracker, placeholder=placeholder)
    build, refusal = CASES[name]
    low, high = gl._HARDWARE_LIMITS[name]
    build(fixtures, high)()  # at the bound: runs
    with pytest.raises(AssertionError, match=r"^\[ERROR\] (.* )?" + refusal):
        build(fixtures, high + 1)()


def test_notes_state_the_table(gl):
    limits = gl._HARDWARE_LIMITS
    notes = {k: v["note"] for k, v in gl.OpsFactory.OPS_MAP.items()}
    assert "H*W<=%d，H<=%d" % (limits["depthwise_taps"][1], limits["depthwise_side"][1]) in notes["Conv2D"]
    assert "stride<=%d" % limits["depthwise_stride"][1] in notes["DepthwiseConv2dNative"]
    assert "池化窗口H和W范围必须是1-%d" % limits["pool_side"][1] in notes["MaxPool"]
    assert "Batch必须小于%d" % (limits["batch"][1] + 1) in notes["MatMul"]
    assert not any("{" in note for note in notes.values())
