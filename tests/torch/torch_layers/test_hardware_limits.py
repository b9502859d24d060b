"""The engines' limits in the PyTorch front end: each row its hooks check, at its bound and one
past it, and the support notes stating the table's figures."""
import pytest


@pytest.fixture
def permute(make, config):
    """A Permute of a model input of `shape` by `dims`, its shape inferred."""
    config.FLOAT_SIZE = 2

    def build(shape, dims):
        data = make("Placeholder", "x", attrs={"transpose_dim": None}, data_format="SAME")
        data.gen_shape(list(shape))
        op = make("Permute", "p", [data], attrs={"dims": dims})
        op.gen_shape()
        return op
    return build

# row -> (the Permute that runs a value as its transpose's batch or channels, the refusal past it)
CASES = {
    "batch": (lambda v: ([v, 3, 5], [0, 2, 1]),
              r"^\[ERROR\] Transpose operator p with an input batch size of {v} is unsupported\. +"
              r"The batch size should be less than {v}$"),
    "transpose_channels": (lambda v: ([2, 3, v], [1, 0, 2]),
                           r"^\[ERROR\] Transpose input channel {v} not supported, channel should less than {v}$"),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_each_limit_at_and_past_its_bound(tl, permute, name):
    build, refusal = CASES[name]
    low, high = tl._HARDWARE_LIMITS[name]
    assert permute(*build(high)).shape  # at the bound: runs
    with pytest.raises(AssertionError, match=refusal.format(v=high + 1)):
        permute(*build(high + 1))


def test_the_table_is_the_one_every_front_end_reads(tl):
    import npu_compiler.v150.graphdef_layers as gl
    assert tl._HARDWARE_LIMITS == gl._HARDWARE_LIMITS


def test_notes_state_the_table(tl):
    limits = {name: high for name, (low, high) in tl._HARDWARE_LIMITS.items()}
    notes = {name: entry["note"] for name, entry in tl.OpsFactory.OPS_MAP.items()}
    stated = {
        "Conv2d": ["kernel_h and kernel_w must <= %d" % limits["conv_side"],
                   "stride_h and stride_w must <= %d" % limits["conv_stride"],
                   "dilation_h and dilation_w must <= %d" % limits["dilation"]],
        "DepthwiseConv2d": ["kernel_h and kernel_w must <= %d" % limits["depthwise_side"],
                            "kernel_h * kernel_w must <= %d" % limits["depthwise_taps"],
                            "stride_h and stride_w must <= %d" % limits["depthwise_stride"]],
        "Conv1d": ["stride must <= %d" % limits["conv_stride"], "kernel must <= %d" % limits["conv_side"]],
        "DepthwiseConv1d": ["stride size must <= %d" % limits["depthwise_stride"],
                            "kernel must <= %d" % limits["depthwise_side"]],
        "MaxPool2d": ["kernel_h and kernel_w must <= %d" % limits["pool_side"]],
        "Pad": ["dimensions must <= %d" % limits["pad_rank"]],
    }
    for name, lines in stated.items():
        for line in lines:
            assert line in notes[name], (name, line)
    assert not any("{" in note for note in notes.values())


@pytest.fixture
def channels_last_input(make, config):
    config.FLOAT_SIZE = 2

    def build(shape):
        data = make("Placeholder", "x", attrs={"transpose_dim": [0, 3, 1, 2]}, data_format="NS")
        data.gen_shape(list(shape))
        data.io_type, data.data_addr = "in", 0
        return data
    return build


@pytest.mark.parametrize("cls, named", [("MaxPool2d", "MaxPool operator"), ("AvgPool2d", "AvgPool2d operator")])
def test_pooling_window_side_at_and_past_its_bounds(tl, make, channels_last_input, cls, named):
    low, high = tl._HARDWARE_LIMITS["pool_side"]
    extra = {"dilation": [1, 1]} if cls == "MaxPool2d" else {}
    for side, runs in ((low, True), (high, True), (low - 1, False), (high + 1, False)):
        kernel = [2, side]
        op = make(cls, "p", [channels_last_input([1, 2, max(side, 1) * 2, 1])],
                  attrs={"kernel": kernel, "stride": kernel, "padding": [0, 0], **extra})
        if runs:
            op.gen_shape()
            assert op.shape == [1, 1, 2, 1]
        else:
            with pytest.raises(AssertionError, match=r"^\[ERROR\] %s p: kernel size must be within the range "
                                                     r"\[%d, %d\]\.$" % (named, low, high)):
                op.gen_shape()


def test_upsampling_batch_at_and_past_its_bound(tl, make, channels_last_input):
    low, high = tl._HARDWARE_LIMITS["batch"]
    for h, s in ((high // 3, 3), (high + 1, 1), ((high + 1) // 2, 2)):
        op = make("UpSampleNearest", "u", [channels_last_input([1, h, 1, 1])], attrs={"scale_factor": s})
        op.gen_shape()
        op.io_type, op.data_addr, op.cmd_addr, op.tmp_addr = "", 0, 0, 0x10000
        if h * s <= high:
            op.write_op_cmd()
            assert len(op.cmd_type) == s * s + 2
        else:
            with pytest.raises(AssertionError, match=r"batch \* h = %d \(scale_factor \* batch \* h must be less than "
                                                     r"%d\)!$" % (high + 1, high + 1)):
                op.write_op_cmd()
