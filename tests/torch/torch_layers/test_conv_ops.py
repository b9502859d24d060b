"""The convolution operators: shapes and checks, compile-time values against torch's on the
same data, the weights each form lays out (against the command generator's host entry on
the same request, and the rearranged weights convolved by torch), their commands decoded
to the fields, the transposed form's zero-expanded input run on a model of memory, and
weight constants that several convolutions read."""
import numpy as np
import pytest
import torch

from tests.tensorflow.graphdef_layers.memory_model import Memory, commands, data_moves, fields, host_words

F = torch.nn.functional
CMD, DATA, DATA_IN, WEIGHT = 0x20000000, 0x10000000, 0x30000000, 0x60000000
NHWC, NLC = [0, 3, 1, 2], [0, 2, 1]


def rand(shape, seed):
    return torch.randn(shape, generator=torch.Generator().manual_seed(seed))


@pytest.fixture
def build(tl, tracker, config):
    """build(cls, data, weight, bias, **attrs): a convolution over a data input (a model input
    of the channels-last shape `data`, or a constant of that tensor), a weight constant
    (shape or tensor, or an existing Const) and an optional bias, with the converter's
    attributes, shaped."""
    config.FLOAT_SIZE = 2

    def const(name, value):
        op = tl.Const(name, [], {"value": np.asarray(value, np.float32)}, tracker)
        op.gen_shape()
        op.prepare_content()
        return op

    def make(cls, data, weight, bias=None, shape=True, **attrs):
        one_d = cls.endswith("1d")
        if isinstance(data, torch.Tensor):
            x = const("x", data.numpy())
        else:
            x = tl.Placeholder("x", [], {"transpose_dim": None}, tracker)
            x.gen_shape(list(data))
        x.attrs["transpose_dim"] = NLC if one_d else NHWC
        x.data_format = "NS"
        w = weight if isinstance(weight, tl.Operation) else const("w", rand(weight, 1) if isinstance(weight, list) else weight)
        inputs = [x, w]
        if bias is not None:
            inputs.append(bias if isinstance(bias, tl.Operation) else const("b", rand([bias], 2) if isinstance(bias, int) else bias))
        full = {"stride": [1] if one_d else [1, 1], "padding": [0] if one_d else [0, 0],
                "dilation": [1] if one_d else [1, 1], "transposed": cls == "TransposedConv2d",
                "output_padding": [0] if one_d else [0, 0], "groups": 1}
        full.update(attrs)
        op = getattr(tl, cls)("conv", [i.name for i in inputs], full, tracker, has_biasadd=bias is not None)
        op.input_ops = inputs
        for i in inputs:
            i.output_ops = i.output_ops + [op]
        op.data_format = "NS"
        if shape:
            op.gen_shape()
        return op
    make.const = const
    return make


def placed(op, weight_addr=0x100):
    """The data input at DATA_IN 0, the weight constant at 0x100, the output at DATA 0x800,
    the scratch at DATA 0x8000 and the commands at CMD 0x40."""
    data, weight = op.input_ops[0], op.input_ops[1]
    data.io_type, data.data_addr = "in", 0
    weight.io_type, weight.data_addr = "const", weight_addr
    op.acquire_tmp_size()
    op.io_type, op.data_addr, op.cmd_addr, op.tmp_addr = "", 0x800, 0x40, 0x8000
    return op


def torch_nhwc(y, one_d=False):
    return (y.permute(0, 2, 1) if one_d else y.permute(0, 2, 3, 1)).contiguous()


# ---- shapes ------------------------------------------------------------------------------

def test_conv2d_shape_size_and_width_merge(build):
    op = build("Conv2d", [1, 8, 12, 3], [16, 3, 3, 4], stride=[1, 4], padding=[1, 0])
    assert op.shape == [1, 8, 3, 16] and op.size == 384 * 2 and op._merge_width_channel
    assert op.attrs["transpose_dim"] == NHWC
    assert not build("Conv2d", [1, 8, 12, 3], [16, 3, 3, 4], stride=[1, 4], padding=[1, 1])._merge_width_channel
    conv1d = build("Conv1d", [1, 100, 8], [4, 8, 5], stride=[5])
    assert conv1d.shape == [1, 20, 4] and conv1d._merge_width_channel


@pytest.mark.parametrize("batch, refused", [(255, False), (256, True)])
def test_the_batch_limit(build, batch, refused):
    if not refused:
        assert build("Conv2d", [batch, 4, 4, 3], [4, 3, 3, 3]).shape == [batch, 2, 2, 4]
        return
    with pytest.raises(AssertionError, match=r"^\[ERROR\] Conv2D operator conv with an input batch size of 256 is "
                                             r"unsupported\. The batch size should be less than 256\.$"):
        build("Conv2d", [batch, 4, 4, 3], [4, 3, 3, 3])


@pytest.mark.parametrize("cls, data, weight, message", [
    ("Conv2d", [1, 4, 4, 3], [4, 3, 3, 3], "[ERROR] Conv2D operator conv: transpose_dim attribute is wrong!"),
    ("Conv1d", [1, 8, 3], [4, 3, 3], "[ERROR] Conv1d operator conv: transpose_dim attribute is wrong!"),
    ("DepthwiseConv2d", [1, 8, 8, 4], [4, 1, 3, 3], "[ERROR] DepthWise Conv2D operator conv: transpose_dim attribute is wrong!"),
    ("DepthwiseConv1d", [1, 8, 4], [4, 1, 3], "[ERROR] DepthWise Conv1D operator conv: transpose_dim attribute is wrong!"),
    ("TransposedConv2d", [1, 4, 4, 8], [8, 4, 3, 3], "[ERROR] TransposedConv2d operator conv: transpose_dim attribute is wrong!"),
])
def test_data_not_held_channels_last_is_refused_after_the_shape(build, cls, data, weight, message):
    attrs = {"groups": data[-1]} if cls.startswith("Depthwise") else {}
    if cls == "TransposedConv2d":
        attrs.update(stride=[2, 2], padding=[1, 1], output_padding=[1, 1])
    op = build(cls, data, weight, shape=False, **attrs)
    op.input_ops[0].attrs["transpose_dim"] = [0, 1, 2, 3]
    with pytest.raises(AssertionError) as refused:
        op.gen_shape()
    assert str(refused.value) == message and op.size > 0 and "transpose_dim" not in op.attrs


def test_depthwise_needs_the_channels_last_format(build):
    op = build("DepthwiseConv2d", [1, 8, 8, 4], [4, 1, 3, 3], shape=False, groups=4)
    op.data_format = "SAME"
    with pytest.raises(AssertionError, match=r"^\[ERROR\] Depthwise Conv2d operator conv: data format must be NHWC$"):
        op.gen_shape()


# ---- compile-time values -----------------------------------------------------------------

# (class, data NHWC / NLC, weight, bias, attrs, torch's convolution of NCHW data)
FOLDED = [
    ("Conv2d", [2, 7, 9, 3], [5, 3, 3, 2], 5, dict(stride=[2, 1], padding=[1, 0], dilation=[1, 2]),
     lambda x, w, b: F.conv2d(x, w, b, [2, 1], [1, 0], [1, 2])),
    ("Conv2d", [1, 6, 8, 3], [4, 3, 3, 2], None, dict(stride=[1, 2]), lambda x, w, b: F.conv2d(x, w, b, [1, 2])),
    ("Conv1d", [2, 12, 4], [8, 4, 3], 8, dict(stride=[2], padding=[1]), lambda x, w, b: F.conv1d(x, w, b, 2, 1)),
    ("DepthwiseConv2d", [1, 9, 9, 4], [8, 1, 3, 3], 8, dict(stride=[2, 2], groups=4),
     lambda x, w, b: F.conv2d(x, w, b, 2, groups=4)),
    ("DepthwiseConv1d", [1, 20, 4], [4, 1, 5], None, dict(groups=4), lambda x, w, b: F.conv1d(x, w, b, groups=4)),
    ("TransposedConv2d", [1, 4, 4, 8], [8, 16, 3, 3], 16, dict(stride=[2, 2], padding=[1, 1], output_padding=[1, 1]),
     lambda x, w, b: F.conv_transpose2d(x, w, b, 2, 1, 1)),
    ("TransposedConv2d", [1, 3, 5, 2], [2, 3, 3, 2], None, dict(stride=[2, 1], padding=[1, 0], output_padding=[1, 0]),
     lambda x, w, b: F.conv_transpose2d(x, w, b, [2, 1], [1, 0], [1, 0])),
]


@pytest.mark.parametrize("cls, data, weight, bias, attrs, reference", FOLDED)
def test_compile_time_values_equal_torchs(build, cls, data, weight, bias, attrs, reference):
    one_d = cls.endswith("1d")
    x = rand(data, 0)
    op = build(cls, x, weight, bias, **attrs)
    op.prepare_content()
    w = torch.as_tensor(np.asarray(op.input_ops[1].value)).reshape(weight)
    b = torch.as_tensor(np.asarray(op.input_ops[2].value)) if bias else None
    expected = torch_nhwc(reference(x.permute(0, 2, 1) if one_d else x.permute(0, 3, 1, 2), w, b), one_d)
    assert op.is_content_prepared and op.shape == list(expected.shape)
    np.testing.assert_allclose(np.asarray(op.value), expected.numpy().ravel(), rtol=1e-5, atol=1e-5)
    assert op.size == expected.numel() * 2


def test_a_run_time_input_is_not_folded(build):
    op = build("Conv2d", [1, 4, 4, 3], [4, 3, 3, 3], 4)
    op.prepare_content()
    assert not op.is_content_prepared and op.value is None
    placed(op)
    op.update_weights()
    op.write_op_cmd()
    assert op.cmd_type == ["conv2d"]


def test_a_folded_convolution_writes_no_command(build):
    op = build("Conv2d", rand([1, 4, 4, 3], 0), [4, 3, 3, 3])
    op.prepare_content()
    placed(op)
    op.update_weights()
    op.write_op_cmd()
    assert op.cmd_type == "" and list(op.cmd) == []


# ---- weights and commands ----------------------------------------------------------------

def merged_view(x, kw):
    """Channels-last data [n, h, w, c] read with every run of kw columns as one column, channels first."""
    n, h, w, c = x.shape
    return x.reshape(n, h, w // kw, kw * c).permute(0, 3, 1, 2)


def test_merged_weights_compute_the_same_convolution(build):
    """co 8, ci 3, a 3 x 2 kernel on [1, 32, 32, 3]: the merged request, convolved by torch."""
    x = rand([1, 32, 32, 3], 0)
    op = placed(build("Conv2d", [1, 32, 32, 3], [8, 3, 3, 2], 8, stride=[1, 2], padding=[1, 0]))
    w = torch.as_tensor(np.asarray(op.input_ops[1].value)).reshape(8, 3, 3, 2)
    op.update_weights()
    a = op._cmd_attrs
    assert a["weight_format"] == "OIHW" and a["data_shape"] == [1, 32, 16, 6] and a["weight_shape"] == [8, 6, 3, 1]
    assert a["out_shape"] == [1, 32, 16, 8]
    merged = torch.as_tensor(np.asarray(a["weight_value"])).reshape(8, 6, 3, 1)
    np.testing.assert_allclose(F.conv2d(merged_view(x, 2), merged, None, 1, [1, 0]).numpy(),
                               F.conv2d(x.permute(0, 3, 1, 2), w, None, [1, 2], [1, 0]).numpy(), rtol=1e-5, atol=1e-5)


def test_conv1d_merged_request(build):
    op = placed(build("Conv1d", [2, 12, 4], [8, 4, 3], stride=[3]))
    w = np.asarray(op.input_ops[1].value).reshape(8, 4, 3)
    op.update_weights()
    a = op._cmd_attrs
    assert (a["data_shape"], a["weight_shape"], a["out_shape"]) == ([2, 1, 4, 12], [8, 12, 1, 1], [2, 1, 4, 8])
    merged = np.asarray(a["weight_value"]).reshape(8, 12)
    for o, c, k in [(0, 0, 0), (3, 2, 1), (7, 3, 2)]:
        assert merged[o, k * 4 + c] == w[o, c, k]


@pytest.mark.parametrize("cls, data, weight, bias, attrs", [
    ("Conv2d", [1, 8, 12, 3], [16, 3, 3, 4], 16, dict(stride=[1, 4], padding=[1, 0])),
    ("Conv2d", [1, 9, 9, 5], [7, 5, 3, 3], None, dict(stride=[2, 3], padding=[2, 3], dilation=[1, 2])),
    ("Conv1d", [2, 30, 4], [8, 4, 3], 8, dict(stride=[2], padding=[2], dilation=[3])),
    ("Conv1d", [2, 12, 4], [8, 4, 3], None, dict(stride=[3])),
    ("TransposedConv2d", [1, 4, 4, 8], [8, 16, 3, 3], 16, dict(stride=[2, 2], padding=[1, 1], output_padding=[1, 1])),
    ("TransposedConv2d", [1, 4, 4, 8], [8, 4, 3, 3], None, dict(stride=[1, 2], padding=[0, 1], output_padding=[0, 1])),
])
def test_the_conv2d_stream_and_words_are_the_host_entrys_for_the_same_request(build, cls, data, weight, bias, attrs):
    import npu_compiler.d180.instr_gen as ig
    op = placed(build(cls, data, weight, bias, **attrs))
    op.update_weights()
    a = op._cmd_attrs
    request = {k: (list(np.asarray(v, np.float64)) if k in ("weight_value", "bias_value") and v is not None else v)
               for k, v in a.items()}
    laid = ig.update_weights("Conv2D", dict(request))[0]
    np.testing.assert_array_equal(np.asarray(op.input_ops[1].value), np.asarray(laid, np.float32))
    op.write_op_cmd()
    a = op._cmd_attrs
    assert a["weight_addr"] == WEIGHT | 0x100 and a["out_addr"] == DATA | 0x800 and a["weight_len"] == len(laid)
    (conv,) = [words for kind, words, _ in commands(op) if kind == "conv2d"]
    f = fields(ig.Conv2DCmd.CONV2D_CMD_LIST, conv)
    for key in ("stride_height", "stride_width", "padding_top", "padding_bottom", "padding_left", "padding_right",
                "dilation_height", "dilation_width", "weight_addr", "data_addr", "out_addr"):
        assert f[key] == a[key], key
    # The conv2d's words are those the host entry makes of the request the operator recorded.
    kinds, words = ig.gen_op_cmd("Conv2D", dict(request, **{k: a[k] for k in a if k not in request}))
    assert list(kinds) == ["conv2d"] and list(words) == list(op.cmd)[-12:]


def test_conv_geometry_in_the_record(build):
    op = placed(build("Conv2d", [1, 12, 12, 3], [4, 3, 3, 3], stride=[2, 3], padding=[2, 3], dilation=[1, 2]))
    op.update_weights()
    op.write_op_cmd()
    a = op._cmd_attrs
    assert (a["padding_top"], a["padding_bottom"], a["padding_left"], a["padding_right"]) == (2, 2, 3, 3)
    assert (a["dilation_height"], a["dilation_width"], a["stride_height"], a["stride_width"]) == (1, 2, 2, 3)
    assert a["cmd_addr"] == CMD | 0x40 and "scale" not in a and "bias" not in a
    one = placed(build("Conv1d", [1, 30, 3], [4, 3, 3], stride=[2], padding=[2], dilation=[3]))
    one.update_weights()
    one.write_op_cmd()
    a = one._cmd_attrs
    assert (a["padding_top"], a["padding_bottom"], a["padding_left"], a["padding_right"]) == (0, 0, 2, 2)
    assert (a["dilation_height"], a["dilation_width"], a["stride_height"], a["stride_width"]) == (1, 3, 1, 2)
    merged = placed(build("Conv2d", [1, 8, 12, 3], [16, 3, 3, 4], stride=[2, 4], padding=[1, 0]))
    merged.update_weights()
    merged.write_op_cmd()
    assert (merged._cmd_attrs["stride_height"], merged._cmd_attrs["stride_width"]) == (2, 1)


# ---- depthwise ---------------------------------------------------------------------------

@pytest.mark.parametrize("data, weight, bias, groups, kinds, words, tmp", [
    ([1, 8, 8, 2], [2, 1, 3, 3], 2, 2, ["transpose", "ds_conv2d", "transpose"], 28, 6 * 6 * 2 * 2),
    ([1, 8, 8, 1], [3, 1, 3, 3], None, 1, ["ds_conv2d", "transpose"], 21, 6 * 6 * 3 * 2),
    ([1, 8, 8, 1], [1, 1, 3, 3], 1, 1, ["ds_conv2d"], 14, 0),
])
def test_depthwise_sequences_and_streams(build, data, weight, bias, groups, kinds, words, tmp):
    import npu_compiler.d180.instr_gen as ig
    op = build("DepthwiseConv2d", data, weight, bias, groups=groups)
    w = np.asarray(op.input_ops[1].value)
    b = None if bias is None else np.asarray(op.input_ops[2].value)
    placed(op)
    assert op.tmp_size == tmp
    out_bytes = 6 * 6 * weight[0] * 2
    assert op.size == (max(op.input_ops[0].size, out_bytes) if data[-1] > 1 else out_bytes)
    op.update_weights()
    a = op._cmd_attrs
    c, m = data[-1], weight[0] // data[-1]
    assert a["weight_format"] == "CMHW" and a["weight_shape"] == [c, m, 3, 3] and a["compress_enable"] is False
    assert a["data_shape"] == [1, c, 8, 8] and a["out_shape"] == [1, weight[0], 6, 6]
    stream = np.asarray(op.input_ops[1].value)
    assert stream.size == weight[0] * (9 + (bias is not None))  # C 2, M 1, 3 x 3 with a bias: 20 values
    rows = stream.reshape(weight[0], -1)
    np.testing.assert_array_equal(rows[:, :9], w.reshape(weight[0], 9))
    if b is not None:
        np.testing.assert_array_equal(rows[:, 9], b)
        assert len(op.input_ops[2].value) == 0
    op.write_op_cmd()
    assert op.cmd_type == kinds and len(op.cmd) == words
    (ds,) = [words for kind, words, _ in commands(op) if kind == "ds_conv2d"]
    f = fields(ig.DepthwiseConv2dCmd.DS_CONV2D_CMD_LIST, ds)
    assert (f["channel"], f["multi_channel"], f["filter_height"], f["out_height"]) == (c, m, 3, 6)
    assert f["weight_addr"] == a["weight_addr"] == WEIGHT | 0x100 and f["add_bias"] == (bias is not None)


def test_depthwise_conv1d_weight_len_and_its_transposes(build):
    for bias, length in ((4, 24), (None, 20)):
        op = placed(build("DepthwiseConv1d", [1, 20, 4], [4, 1, 5], bias, groups=4))
        assert op.shape == [1, 16, 4] and op.tmp_size == 16 * 4 * 2 and op.size == 20 * 4 * 2
        op.update_weights()
        op.write_op_cmd()
        a = op._cmd_attrs
        assert a["weight_len"] == length and a["weight_shape"] == [4, 1, 1, 5]
        assert (a["stride_height"], a["stride_width"], a["dilation_height"], a["dilation_width"]) == (1, 1, 1, 1)
        (first, second) = [f for kind, f in data_moves(op) if kind == "transpose_command"]
        assert (first["batch"], first["total_row"], first["total_col"]) == (1, 20, 4)
        assert (second["total_row"], second["total_col"]) == (4, 16)


def test_depthwise_transposes_run_on_memory(build):
    """The input's channels go planar into the output buffer; the scratch's planar result comes back NHWC."""
    op = placed(build("DepthwiseConv2d", [2, 4, 4, 3], [6, 1, 3, 3], groups=3))
    op.update_weights()
    op.write_op_cmd()
    moves = [f for kind, f in data_moves(op) if kind == "transpose_command"]
    m = Memory()
    x = np.arange(2 * 4 * 4 * 3, dtype=np.float64)
    m.write(DATA_IN, x)
    m.run("transpose_command", moves[0])
    np.testing.assert_array_equal(m.read(DATA | 0x800, x.size), x.reshape(2, 16, 3).transpose(0, 2, 1).ravel())
    planar = np.arange(2 * 6 * 2 * 2, dtype=np.float64)
    m.write(DATA | 0x8000, planar)
    m.run("transpose_command", moves[1])
    np.testing.assert_array_equal(m.read(DATA | 0x800, planar.size), planar.reshape(2, 6, 4).transpose(0, 2, 1).ravel())


# ---- transposed --------------------------------------------------------------------------

def test_transposed_weights_are_flipped(build):
    w = torch.arange(24.0).reshape(2, 3, 2, 2)
    op = placed(build("TransposedConv2d", [1, 4, 4, 2], w, stride=[2, 2], padding=[0, 0], output_padding=[1, 1]))
    op.update_weights()
    assert op._cmd_attrs["weight_shape"] == [3, 2, 2, 2]
    assert list(op._cmd_attrs["weight_value"]) == [3, 2, 1, 0, 15, 14, 13, 12, 7, 6, 5, 4, 19, 18, 17, 16, 11, 10, 9, 8,
                                                   23, 22, 21, 20]


@pytest.mark.parametrize("stride, padding, kernel", [([2, 2], [1, 1], 3), ([2, 1], [1, 1], 3), ([1, 3], [0, 1], 3),
                                                     ([2, 2], [0, 1], 2), ([1, 1], [1, 0], 3)])
def test_transposed_commands_compute_torchs_transposed_convolution(build, stride, padding, kernel):
    """The FILL and Copy commands run on memory from their words; the conv2d's fields read
    back; torch's convolution of the expanded data with the flipped weights and that window
    equals torch's transposed convolution."""
    import npu_compiler.d180.instr_gen as ig
    x = rand([1, 4, 4, 8], 0)
    output_padding = [s - 1 for s in stride]
    op = placed(build("TransposedConv2d", [1, 4, 4, 8], [8, 6, kernel, kernel], stride=stride, padding=padding,
                      output_padding=output_padding))
    w = torch.as_tensor(np.asarray(op.input_ops[1].value)).reshape(8, 6, kernel, kernel)
    op.update_weights()
    op.write_op_cmd()
    m = Memory()
    m.write(DATA_IN, x.numpy().ravel())
    for kind, f in data_moves(op):
        m.run(kind, f)
    (conv,) = [words for kind, words, _ in commands(op) if kind == "conv2d"]
    f = fields(ig.Conv2DCmd.CONV2D_CMD_LIST, conv)
    assert f["stride_height"] == f["stride_width"] == 1 and f["out_height"] == op.shape[1]
    h, wd = f["data_height"], f["data_width"]
    expanded = torch.as_tensor(m.read(f["data_addr"], h * wd * 8)).float().reshape(1, h, wd, 8).permute(0, 3, 1, 2)
    flipped = torch.as_tensor(np.asarray(op._cmd_attrs["weight_value"])).reshape(6, 8, kernel, kernel)
    got = F.conv2d(F.pad(expanded, [f["padding_left"], f["padding_right"], f["padding_top"], f["padding_bottom"]]), flipped)
    expected = F.conv_transpose2d(x.permute(0, 3, 1, 2), w, None, stride, padding, output_padding)
    np.testing.assert_allclose(got.numpy(), expected.numpy(), rtol=1e-5, atol=1e-5)
    assert op.tmp_size == {(2, 2): 1536, (2, 1): 512, (1, 3): 768, (1, 1): 0}[tuple(stride)]


def test_transposed_worked_sequence(build):
    op = placed(build("TransposedConv2d", [1, 4, 4, 8], [8, 16, 3, 3], stride=[2, 2], padding=[1, 1],
                      output_padding=[1, 1]))
    assert op.shape == [1, 8, 8, 16] and op.tmp_size == 1536
    op.update_weights()
    op.write_op_cmd()
    a = op._cmd_attrs
    assert a["data_shape"] == [1, 8, 8, 8] and a["data_addr"] == DATA | (0x8000 + 512)
    assert (a["padding_top"], a["padding_left"], a["stride_height"], a["stride_width"]) == (1, 1, 1, 1)
    assert op.cmd_type[-1] == "conv2d" and a["cmd_addr"] == CMD | (0x40 + 4 * (len(op.cmd) - 12))


# ---- weight constants several convolutions read ------------------------------------------

def test_a_shared_constant_gets_each_readers_layout(build, tl):
    """A plain and a merged Conv2d, and a transposed one, on one square constant: the first
    lays the constant out, the others lay out copies of their own from its values before."""
    import npu_compiler.d180.instr_gen as ig
    w = build.const("w", rand([4, 4, 1, 2], 3))
    original = np.asarray(w.value).copy()
    plain = placed(build("Conv2d", [1, 4, 8, 4], w, padding=[0, 1]))
    merged = placed(build("Conv2d", [1, 4, 8, 4], w, stride=[1, 2]))
    assert merged._merge_width_channel and not plain._merge_width_channel
    again = placed(build("Conv2d", [1, 6, 6, 4], w, padding=[0, 1]))
    for op in (plain, merged, again):
        op.update_weights()
    assert w._weights_processed and merged.ro_value is not None and again.ro_value is None
    oihw = original.reshape(4, 4, 1, 2)
    merged_oihw = oihw.transpose(0, 3, 1, 2).reshape(4, 8, 1, 1)  # (o, x * ci + c)
    laid = ig.update_weights("Conv2D", {"weight_format": "OIHW", "weight_shape": [4, 8, 1, 1],
                                        "weight_value": list(merged_oihw.ravel().astype(np.float64)), "bias_value": None})[0]
    np.testing.assert_array_equal(np.asarray(merged.ro_value), np.asarray(laid, np.float32))
    merged.ro_type, merged.ro_addr = "const", 0x400  # where the memory plan puts a reader's own stream
    for op in (plain, merged, again):
        op.write_op_cmd()
    assert plain._cmd_attrs["weight_addr"] == again._cmd_attrs["weight_addr"] == WEIGHT | 0x100
    assert merged._cmd_attrs["weight_addr"] == WEIGHT | 0x400 and merged._cmd_attrs["weight_len"] == len(laid)

    square = build.const("s", rand([4, 4, 3, 3], 4))
    values = np.asarray(square.value).reshape(4, 4, 3, 3).copy()
    conv = placed(build("Conv2d", [1, 4, 4, 4], square, padding=[1, 1]))
    up = placed(build("TransposedConv2d", [1, 4, 4, 4], square, stride=[2, 2], padding=[1, 1], output_padding=[1, 1]))
    conv.update_weights()
    up.update_weights()
    assert up.ro_value is not None  # the flipped weights never share the plain stream
    np.testing.assert_array_equal(np.asarray(up._cmd_attrs["weight_value"]).reshape(4, 4, 3, 3),
                                  values.transpose(1, 0, 2, 3)[:, :, ::-1, ::-1])


def test_readers_of_a_compressed_constant_share_its_scale_and_bias(build, config):
    config.CONV2D_COMPRESS_ENABLE, config.EXCLUDE_COMPRESS_OPS, config.EXCLUDE_CONV2D_COMPRESS_OPS = True, [], []
    config.MAC_UNIT, config.COMPRESS_MAX_WEIGHT_NUMS = 16, 1 << 20
    w = build.const("w", rand([16, 8, 3, 3], 5))
    b = build.const("b", rand([16], 6))
    first = placed(build("Conv2d", [1, 8, 8, 8], w, b, padding=[1, 1]))
    second = placed(build("Conv2d", [1, 6, 6, 8], w, b, padding=[1, 1]))
    first.update_weights()
    second.update_weights()
    assert first._weights_compress_info is not None and w.hard_value_has_generated
    record = lambda i: (i.mask_len, i.compress_len, i.scale_f16, i.bias_f16)  # noqa: E731
    assert record(second._weights_compress_info) == record(first._weights_compress_info) == \
        record(w._weights_compress_info) and second.ro_value is None
    assert len(b.value) == 0 and list(second._cmd_attrs["bias_value"]) == list(first._cmd_attrs["bias_value"])
    for op in (first, second):
        op.write_op_cmd()
    info = first._weights_compress_info
    for op in (first, second):
        assert (op._cmd_attrs["scale"], op._cmd_attrs["bias"]) == (info.scale_f16, info.bias_f16)
    assert len(w.hard_value) * 2 == info.mask_len + info.compress_len


def test_the_compression_bound(build, config):
    config.CONV2D_COMPRESS_ENABLE, config.EXCLUDE_COMPRESS_OPS, config.EXCLUDE_CONV2D_COMPRESS_OPS = True, [], []
    config.MAC_UNIT, config.COMPRESS_MAX_WEIGHT_NUMS = 16, 256
    ok = placed(build("TransposedConv2d", [1, 4, 4, 16], [16, 16, 1, 1], stride=[2, 2], padding=[0, 0],
                      output_padding=[1, 1]))
    ok.update_weights()
    assert ok._weights_compress_info is not None
    refused = placed(build("TransposedConv2d", [1, 4, 4, 16], [16, 16, 1, 1], 16, stride=[2, 2], padding=[0, 0],
                           output_padding=[1, 1]))
    with pytest.raises(AssertionError, match=r"^\[ERROR\] TransposedConv2d operator conv: weights cannot be greater "
                                             r"than 256, h\(1\), w\(1\), ci\(17->32\), co\(16->16\)$"):
        refused.update_weights()
    config.EXCLUDE_CONV2D_COMPRESS_OPS = ["w"]
    excluded = placed(build("Conv1d", [1, 8, 16], [16, 16, 1], 16))
    excluded.update_weights()
    assert excluded._cmd_attrs["compress_enable"] is False and excluded._weights_compress_info is None
