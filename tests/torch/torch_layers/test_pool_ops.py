"""The pooling, reduction and nearest-upsampling operators: shapes and checks, compile-time
values against torch's on the same data, and their commands (the host entry's words for
the same requests, and the upsampling's copies and transposes run on a model of memory)."""
import numpy as np
import pytest
import torch

from npu_compiler.v120.reference_tracker import RefMode
from tests.tensorflow.graphdef_layers.memory_model import Memory, data_moves, host_words, transpose_commands

F = torch.nn.functional
CMD, DATA, DATA_IN, DATA_OUT = 0x20000000, 0x10000000, 0x30000000, 0x40000000
NHWC = [0, 3, 1, 2]


@pytest.fixture
def source(make, config):
    """A model input of `shape` held as the NPU holds it (`transpose_dim`, channels last by
    default), or a constant of `value` in that layout."""
    config.FLOAT_SIZE = 2

    def build(shape, value=None, transpose_dim=NHWC, data_format="NS"):
        if value is None:
            op = make("Placeholder", "x", attrs={"transpose_dim": transpose_dim}, data_format=data_format)
            op.gen_shape(list(shape))
            return op
        op = make("Const", "c", attrs={"value": np.asarray(value, np.float32).reshape(shape)}, data_format=data_format)
        op.gen_shape()
        op.prepare_content()
        op.attrs["transpose_dim"] = transpose_dim
        return op
    return build


def placed(op, data, io="separate_out"):
    """The input at DATA_IN 0x100, the output in `io`'s space at 0x800, the scratch at DATA 0x4000
    and the commands at CMD 0x40."""
    data.io_type, data.data_addr = "in", 0x100
    op.io_type, op.data_addr, op.cmd_addr, op.tmp_addr = io, 0x800, 0x40, 0x4000
    op.acquire_tmp_size()
    return op


def pool(make, data, cls, kernel, stride=None, **extra):
    attrs = {"kernel": kernel, "stride": kernel if stride is None else stride, "padding": [0, 0]}
    if cls == "MaxPool2d":
        attrs["dilation"] = [1, 1]
    attrs.update(extra)
    op = make(cls, "p", [data], attrs=attrs)
    op.gen_shape()
    return op


# ---- pooling ------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, average", [("MaxPool2d", False), ("AvgPool2d", True)])
@pytest.mark.parametrize("shape, kernel", [([1, 8, 8, 16], [2, 2]), ([1, 4, 6, 3], [2, 3]), ([2, 6, 9, 70], [3, 3])])
def test_window_pooling_requests_the_pool_command(make, source, cls, average, shape, kernel):
    x = source(shape)
    p = placed(pool(make, x, cls, kernel), x)
    n, h, w, c = shape
    out = [n, h // kernel[0], w // kernel[1], c]
    assert p.shape == out and p.size == int(np.prod(out)) * 2 and p.attrs["transpose_dim"] == NHWC
    assert p.tmp_size == 0
    p.write_op_cmd()
    request = dict(data_addr=DATA_IN | 0x100, out_addr=DATA_OUT | 0x800, cmd_addr=CMD | 0x40, pool_height=kernel[0],
                   pool_width=kernel[1], pool_mode="AvgPool" if average else "MaxPool", shape=shape,
                   data_channel_bias_width=c, data_width_bias_width=w, out_channel_bias_width=c,
                   out_width_bias_width=w // kernel[1])
    if average:
        request["pool_h_w"] = int(np.float16(kernel[0] * kernel[1]).view(np.uint16))
    assert dict(p._cmd_attrs) == request
    assert (p.cmd_type, p.cmd) == host_words(p, [("Pool", request)])


def test_worked_pooling_requests(make, source):
    x = source([1, 8, 8, 16])
    p = placed(pool(make, x, "MaxPool2d", [2, 2], []), x)
    assert p.attrs["stride"] == [2, 2]  # no stride: the window's
    p.write_op_cmd()
    widths = [p._cmd_attrs[k] for k in ("data_channel_bias_width", "data_width_bias_width", "out_channel_bias_width",
                                        "out_width_bias_width")]
    assert widths == [16, 8, 16, 4]
    y = source([1, 4, 6, 3])
    a = placed(pool(make, y, "AvgPool2d", [2, 3]), y)
    a.write_op_cmd()
    assert a._cmd_attrs["pool_h_w"] == 0x4600


def test_one_by_one_maximum_is_a_copy(make, source):
    x = source([1, 4, 6, 3])
    p = placed(pool(make, x, "MaxPool2d", [1, 1]), x)
    assert p.shape == [1, 4, 6, 3]
    p.write_op_cmd()
    assert p.cmd_type == ["op"] and dict(p._cmd_attrs) == {}
    request = dict(data_channel_bias_width=3, data_width_bias_width=1, out_channel_bias_width=3,
                   out_width_bias_width=1, data_addr=DATA_IN | 0x100, out_addr=DATA_OUT | 0x800, shape=[1, 24, 3])
    assert (p.cmd_type, p.cmd) == host_words(p, [("Copy", request)])


PREFIX = {"MaxPool2d": "[ERROR] MaxPool operator p: ", "AvgPool2d": "[ERROR] AvgPool2d operator p: "}


@pytest.mark.parametrize("cls", ["MaxPool2d", "AvgPool2d"])
@pytest.mark.parametrize("shape, kernel, stride, extra, message", [
    ([8, 8, 16], [2, 2], None, {}, "input shape must be 4 dimensions."),
    ([1, 7, 8, 16], [2, 2], None, {}, "input size i_h(i_w) must be divisible by kernel size k_h(k_w)!i_h=7, k_h=2 | "
                                      "i_w=8, k_w=2"),
    ([1, 8, 8, 16], [16, 2], None, {}, "kernel size must be within the range [1, 15]."),
    ([1, 8, 8, 16], [2, 2], [1, 1], {}, "kernel size must be equal to stride size."),
])
def test_pooling_configurations_refused(make, source, cls, shape, kernel, stride, extra, message):
    with pytest.raises(AssertionError) as refused:
        pool(make, source(shape), cls, kernel, stride, **extra)
    assert str(refused.value) == PREFIX[cls] + message


@pytest.mark.parametrize("cls, named", [("MaxPool2d", "Maxpool2d"), ("AvgPool2d", "AvgPool2d"),
                                        ("AdaptiveAvgPool2d", "AdaptiveAvgPool2d"),
                                        ("UpSampleNearest", "UpSampleNearest")])
@pytest.mark.parametrize("layout", [[0, 2, 3, 1], None])
def test_inputs_not_held_channels_last_are_refused(make, source, cls, named, layout):
    attrs = {"MaxPool2d": {"kernel": [2, 2], "stride": [2, 2], "padding": [0, 0], "dilation": [1, 1]},
             "AvgPool2d": {"kernel": [2, 2], "stride": [2, 2], "padding": [0, 0]},
             "AdaptiveAvgPool2d": {"output_size": [1, 1]}, "UpSampleNearest": {"scale_factor": 2}}[cls]
    op = make(cls, "p", [source([1, 4, 4, 8], transpose_dim=layout)], attrs=attrs)
    with pytest.raises(AssertionError, match=r"^\[ERROR\] %s operator p: transpose_dim attribute is wrong!$" % named):
        op.gen_shape()
    assert op.shape  # the shape was set before the layout was checked


def test_average_pooling_of_one_element_windows_is_refused(make, source):
    with pytest.raises(AssertionError, match=r"kernel size should not be both equat to 1$"):
        pool(make, source([1, 4, 4, 2]), "AvgPool2d", [1, 1])


# ---- adaptive pooling ---------------------------------------------------------------------

@pytest.mark.parametrize("output_size, shape, dim, folded, index", [
    ([1, 1], [1, 1, 1, 512], [1, 2], [1, 49, 512], [1]),
    ([1, 7], [1, 1, 7, 512], [1], [1, 7, 3584], [1]),
    ([7, 1], [1, 7, 1, 512], [2], [1, 7, 7, 512], [2]),
])
def test_adaptive_pooling_is_one_mean_pass(make, source, output_size, shape, dim, folded, index):
    import npu_compiler.d180.instr_gen as ig
    x = source([1, 7, 7, 512])
    op = make("AdaptiveAvgPool2d", "a", [x], attrs={"output_size": output_size})
    op.gen_shape()
    assert op.shape == shape and op.size == int(np.prod(shape)) * 2 and op.attrs["dim"] == dim
    assert (op._reduce_data_shape, op._reduce_indices) == (folded, index)
    placed(op, x)
    assert op.tmp_size == ig.get_tmp_size("Reduce", {"shape": folded, "axis": index[0]})
    op.write_op_cmd()
    request = dict(reduce_type="Mean", shape=folded, axis=index[0], tmp_addr=DATA | 0x4000, data_addr=DATA_IN | 0x100,
                   out_addr=DATA_OUT | 0x800)
    assert (op.cmd_type, op.cmd) == host_words(op, [("Reduce", request)])
    assert dict(op._cmd_attrs) == {}


@pytest.mark.parametrize("output_size", [[5, 1], [1, 3], [2, 2]])
def test_adaptive_pooling_made_directly_to_a_size_no_whole_axis_gives_is_refused(make, source, output_size):
    """[5, 1] of 7 rows would record 5 rows while the mean over the width leaves all 7."""
    op = make("AdaptiveAvgPool2d", "a", [source([1, 7, 7, 8])], attrs={"output_size": output_size})
    with pytest.raises(AssertionError) as refused:
        op.gen_shape()
    assert str(refused.value) == "[ERROR] NPU compiler does not support adaptive_avg_pool2d with output_size = %s." % (
        output_size,)
    assert op.shape == []


# ---- reductions ---------------------------------------------------------------------------

def reduction(make, data, cls="ReduceSum", dim=None, keepdim=False, data_format="SAME"):
    op = make(cls, "r", [data], attrs={"keepdim": keepdim, "dim": dim}, data_format=data_format)
    op.gen_shape()
    return op


@pytest.mark.parametrize("shape, dim, keepdim, out, folded, passes", [
    ([2, 3, 4, 5], [1, 2], False, [2, 5], [2, 12, 5], [1]),
    ([2, 3, 4, 5], [1, 2], True, [2, 1, 1, 5], [2, 12, 5], [1]),
    ([2, 3, 4, 5], [0, 3], False, [3, 4], [2, 12, 5, 1], [2, 0]),
    ([2, 3, 4], [-1], False, [2, 3], [2, 3, 4, 1], [2]),
    ([3, 4], None, False, [], [12, 1], [0]),
    ([1, 8, 4, 4], [2, 3], False, [1, 8], [1, 8, 16, 1], [2]),
    ([2, 3, 4, 5], [3, 1], False, [2, 4], [2, 3, 4, 5, 1], [3, 1]),
])
def test_reduction_shapes_and_passes(make, source, shape, dim, keepdim, out, folded, passes):
    x = source(shape, transpose_dim=None, data_format="SAME")
    r = reduction(make, x, dim=dim, keepdim=keepdim)
    t = torch.randn(shape)
    assert r.shape == out == list((torch.sum(t, dim=dim, keepdim=keepdim) if dim else t.sum()).shape)
    assert r.size == max(int(np.prod(out)), 1) * 2
    assert (r._reduce_data_shape, r._reduce_indices) == (folded, passes)
    assert r.attrs["dim"] == (sorted(d % len(shape) for d in dim) if dim else list(range(len(shape))))


def test_reduction_of_a_channels_last_input(make, source):
    x = source([1, 5, 6, 3], transpose_dim=[0, 2, 3, 1])
    r = reduction(make, x, cls="ReduceMean", dim=[1], data_format="NS")
    assert r.attrs["dim"] == [2] and r.attrs["transpose_dim"] == [0, 2, 1] and r.shape == [1, 5, 3]
    kept = reduction(make, x, cls="ReduceMean", dim=[1], keepdim=True, data_format="NS")
    assert kept.attrs["transpose_dim"] == [0, 2, 3, 1] and kept.shape == [1, 5, 1, 3]
    same = reduction(make, x, cls="ReduceMean", dim=[1], data_format="SAME")
    assert same.attrs["transpose_dim"] is None


@pytest.mark.parametrize("shape", [[2, 3, 4], [2, 3, 4, 5]])
def test_full_reduction_in_the_npu_layout_carries_no_layout(make, source, shape):
    x = source(shape, transpose_dim=None, data_format="SAME")
    for dim in (None, list(range(len(shape)))):
        r = reduction(make, x, dim=dim, data_format="NS")
        assert r.shape == [] and r.attrs["transpose_dim"] is None and r.attrs["dim"] == list(range(len(shape)))


def test_reduction_refusals(make, source):
    x = source([2, 3, 4, 5], transpose_dim=None, data_format="SAME")
    with pytest.raises(AssertionError, match=r"^\[ERROR\] Reduce operator r: the list of dimensions to reduce is empty\.$"):
        reduction(make, x, dim=[])
    five = source([1, 2, 3, 4, 5], transpose_dim=None, data_format="SAME")
    with pytest.raises(AssertionError, match=r"^\[ERROR\] Reduce operator r: input shape \[1, 2, 3, 4, 5\] is not "
                                             r"supported\.The input dimension of reduce operator must be less than 4!$"):
        reduction(make, five, dim=[1])


def test_two_passes_share_the_scratch_and_chain(make, source):
    import npu_compiler.d180.instr_gen as ig
    x = source([2, 3, 4, 5], transpose_dim=None, data_format="SAME")
    r = placed(reduction(make, x, cls="ReduceMean", dim=[0, 3]), x)
    s0 = ig.get_tmp_size("Reduce", {"shape": [2, 12, 5, 1], "axis": 2})
    s1 = ig.get_tmp_size("Reduce", {"shape": [2, 12, 1, 1], "axis": 0})
    assert r.tmp_size == s0 + 48 + s1 and r._type == "Mean"
    r.write_op_cmd()
    requests = [("Reduce", dict(reduce_type="Mean", shape=[2, 12, 5, 1], axis=2, tmp_addr=DATA | 0x4000,
                                data_addr=DATA_IN | 0x100, out_addr=DATA | (0x4000 + s0))),
                ("Reduce", dict(reduce_type="Mean", shape=[2, 12, 1, 1], axis=0, tmp_addr=DATA | (0x4000 + s0 + 48),
                                data_addr=DATA | (0x4000 + s0), out_addr=DATA_OUT | 0x800))]
    assert (r.cmd_type, r.cmd) == host_words(r, requests)


def test_reduce_types(tl, make, source):
    x = source([2, 3], transpose_dim=None, data_format="SAME")
    assert (reduction(make, x, "ReduceSum")._type, reduction(make, x, "ReduceMean")._type) == ("Sum", "Mean")
    with pytest.raises(AssertionError, match=r"^\[BUG\] Reduce OP type error: ReduceMax$"):
        tl.ReduceBase("ReduceMax", "r", [], {}, None)


# ---- upsampling ---------------------------------------------------------------------------

def upsample(make, data, s):
    op = make("UpSampleNearest", "u", [data], attrs={"scale_factor": s})
    op.gen_shape()
    return op


def test_upsampling_shapes(make, source):
    u = upsample(make, source([1, 2, 3, 4]), 2)
    assert (u.attrs["concat_out_shape"], u.attrs["permute1_out_shape"], u.attrs["permute2_out_shape"]) == (
        [1, 2, 3, 16], [1, 2, 2, 4, 3, 2], [1, 2, 2, 3, 2, 4])
    assert u.shape == [1, 4, 6, 4] and u.size == 96 * 2 and u.attrs["transpose_dim"] == NHWC


def test_upsampling_worked_commands(make, source):
    x = source([1, 4, 4, 8])
    u = placed(upsample(make, x, 2), x)
    assert u.tmp_size == 1024
    u.write_op_cmd()
    moves = data_moves(u)
    assert [kind for kind, _ in moves] == ["copy_command"] * 4 + ["transpose_command"] * 2
    assert [r["cmd_addr"] for _, r in moves] == [CMD | (0x40 + o) for o in (0, 68, 136, 204, 272, 300)]
    assert [r["out_addr"] for _, r in moves[:4]] == [DATA_OUT | (0x800 + o) for o in (0, 16, 32, 48)]
    assert [(t["batch"], t["total_row"], t["total_col"]) for t in transpose_commands(u)] == [(4, 8, 16), (8, 8, 8)]


@pytest.mark.parametrize("shape, s", [([1, 4, 4, 8], 2), ([2, 3, 5, 3], 3), ([1, 2, 3, 70], 2), ([3, 2, 2, 4], 1)])
def test_upsampling_commands_give_torchs_result(make, source, shape, s):
    x = source(shape)
    u = placed(upsample(make, x, s), x, io="")
    u.write_op_cmd()
    data = torch.randn(shape)
    memory = Memory()
    memory.write(DATA_IN | 0x100, data.numpy())
    for kind, request in data_moves(u):
        memory.run(kind, request)
    expected = F.interpolate(data.permute(0, 3, 1, 2), scale_factor=s, mode="nearest").permute(0, 2, 3, 1)
    assert u.shape == list(expected.shape)
    np.testing.assert_array_equal(memory.read(DATA | 0x800, expected.numel()), expected.flatten().numpy())


def test_upsampling_batch_at_and_past_its_limit(make, source):
    x = source([1, 85, 2, 1])
    ok = placed(upsample(make, x, 3), x)
    ok.write_op_cmd()
    assert ok.cmd_type
    y = source([1, 128, 2, 1])
    past = placed(upsample(make, y, 2), y)
    with pytest.raises(AssertionError, match=r"^\[ERROR\] NPU Compiler does not support UpSampleNearest Operator "
                                             r"u\.scale_factor \* batch \* h = 256 \(scale_factor \* batch \* h must "
                                             r"be less than 256\)!$"):
        past.write_op_cmd()
    assert past.cmd == [] and past.cmd_type == ""


# ---- compile-time values: one table against torch -------------------------------------------

def channels_last(fn):
    """`fn` of a channels-first tensor, applied to a channels-last one."""
    return lambda t: fn(t.permute(0, 3, 1, 2)).permute(0, 2, 3, 1)


FOLDED = [
    ("MaxPool2d", {"kernel": [2, 2], "stride": [2, 2], "padding": [0, 0], "dilation": [1, 1]}, [1, 4, 6, 3],
     channels_last(lambda t: F.max_pool2d(t, 2))),
    ("MaxPool2d", {"kernel": [1, 3], "stride": [], "padding": [0, 0], "dilation": [1, 1]}, [2, 2, 6, 2],
     channels_last(lambda t: F.max_pool2d(t, [1, 3]))),
    ("AvgPool2d", {"kernel": [2, 3], "stride": [2, 3], "padding": [0, 0]}, [1, 4, 6, 3],
     channels_last(lambda t: F.avg_pool2d(t, [2, 3]))),
    ("AdaptiveAvgPool2d", {"output_size": [1, 1]}, [1, 3, 5, 4], channels_last(lambda t: F.adaptive_avg_pool2d(t, 1))),
    ("AdaptiveAvgPool2d", {"output_size": [1, 5]}, [1, 3, 5, 4],
     channels_last(lambda t: F.adaptive_avg_pool2d(t, [1, 5]))),
    ("UpSampleNearest", {"scale_factor": 2}, [1, 2, 3, 4],
     channels_last(lambda t: F.interpolate(t, scale_factor=2, mode="nearest"))),
    ("ReduceSum", {"dim": [1], "keepdim": False}, [2, 3, 4], lambda t: t.sum(1)),
    ("ReduceMean", {"dim": None, "keepdim": False}, [2, 3, 4], lambda t: t.mean()),
    ("ReduceMean", {"dim": [0, -1], "keepdim": True}, [2, 3, 4], lambda t: t.mean([0, -1], keepdim=True)),
]


@pytest.mark.parametrize("cls, attrs, shape, fn", FOLDED)
def test_compile_time_values_are_torchs(make, source, cls, attrs, shape, fn):
    data = torch.randn(shape)
    layout = NHWC if len(shape) == 4 and not cls.startswith("Reduce") else None
    c = source(shape, value=data.numpy(), transpose_dim=layout, data_format="SAME")
    op = make(cls, "op", [c], attrs=dict(attrs), data_format="SAME")
    op.gen_shape()
    op.prepare_content()
    expected = fn(data)
    assert op.is_content_prepared and op.is_resident and op.ref_mode == RefMode.NoRef
    assert op.shape == list(expected.shape)
    np.testing.assert_allclose(np.asarray(op.value), expected.flatten().numpy(), rtol=1e-6, atol=1e-6)
    placed(op, c)
    op.write_op_cmd()
    assert op.cmd == [] and op.cmd_type == ""  # computed while compiling: no commands


def test_an_operator_viewing_its_input_writes_nothing(make, source):
    x = source([1, 4, 4, 2])
    ops = [pool(make, x, "MaxPool2d", [2, 2]), upsample(make, x, 2), reduction(make, x, dim=[1])]
    for op in ops:
        placed(op, x)
        op.ref_mode = RefMode.OptiValueRef
        op.write_op_cmd()
        assert op.cmd == []


def test_an_input_not_yet_known_leaves_the_operator_unprepared(make, source):
    op = upsample(make, source([1, 2, 2, 1]), 2)
    op.prepare_content()
    assert not op.is_content_prepared and op.value is None


def test_a_global_pool_too_long_for_one_command_runs_one_pass_per_axis(make, source):
    """224 x 224 positions are more than one reduce command takes: width, then height."""
    import npu_compiler.d180.instr_gen as ig
    x = source([1, 224, 224, 16])
    op = placed(make("AdaptiveAvgPool2d", "a", [x], attrs={"output_size": [1, 1]}), x)
    op.gen_shape()
    op.acquire_tmp_size()
    assert (op._reduce_data_shape, op._reduce_indices) == ([1, 224, 224, 16], [2, 1])
    s0 = ig.get_tmp_size("Reduce", {"shape": [1, 224, 224, 16], "axis": 2})
    s1 = ig.get_tmp_size("Reduce", {"shape": [1, 224, 1, 16], "axis": 1})
    assert op.tmp_size == s0 + 224 * 16 * 2 + s1
    op.write_op_cmd()
    requests = [("Reduce", dict(reduce_type="Mean", shape=[1, 224, 224, 16], axis=2, tmp_addr=DATA | 0x4000,
                                data_addr=DATA_IN | 0x100, out_addr=DATA | (0x4000 + s0))),
                ("Reduce", dict(reduce_type="Mean", shape=[1, 224, 1, 16], axis=1,
                                tmp_addr=DATA | (0x4000 + s0 + 224 * 16 * 2), data_addr=DATA | (0x4000 + s0),
                                out_addr=DATA_OUT | 0x800))]
    assert (op.cmd_type, op.cmd) == host_words(op, requests)
