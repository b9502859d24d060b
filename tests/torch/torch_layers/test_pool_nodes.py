"""The pooling, nearest upsampling and reduction nodes: their records against torch's own
results on the same data, what the NPU refuses of them, and their converters' operators."""
import numpy as np
import pytest
import torch

from tests.torch.conftest import check_records, converted, Node, infer, node_of, traced_graph

F = torch.nn.functional

# (node kind, the traced function, input shape)
RECORDED = [
    ("aten::max_pool2d", lambda x: F.max_pool2d(x, 2, 2), [1, 3, 8, 8]),
    ("aten::max_pool2d", lambda x: F.max_pool2d(x, [2, 3]), [2, 3, 4, 9]),
    ("aten::max_pool2d", lambda x: F.max_pool2d(x, 2, ceil_mode=True), [1, 2, 4, 6]),  # ceil mode, same shape
    ("aten::max_pool2d", lambda x: F.max_pool2d(x, 3, 1, 1, 2), [1, 1, 6, 6]),
    # records the converter refuses: torch's own, the shape the model goes on with
    ("aten::max_pool2d", lambda x: F.max_pool2d(x, 2, 2, ceil_mode=True), [1, 1, 5, 5]),
    ("aten::adaptive_avg_pool2d", lambda x: F.adaptive_avg_pool2d(x, [2, 2]), [1, 8, 7, 5]),
    ("aten::upsample_nearest2d", lambda x: F.interpolate(x, size=(8, 6), mode="nearest"), [1, 2, 4, 3]),
    ("aten::avg_pool2d", lambda x: F.avg_pool2d(x, 2), [1, 3, 8, 8]),
    ("aten::avg_pool2d", lambda x: F.avg_pool2d(x, 3, 1, 1, count_include_pad=True), [1, 2, 5, 5]),
    ("aten::adaptive_avg_pool2d", lambda x: F.adaptive_avg_pool2d(x, 1), [1, 8, 7, 5]),
    ("aten::adaptive_avg_pool2d", lambda x: F.adaptive_avg_pool2d(x, [1, 5]), [1, 8, 7, 5]),
    ("aten::adaptive_avg_pool2d", lambda x: F.adaptive_avg_pool2d(x, [7, 1]), [1, 8, 7, 5]),
    ("aten::upsample_nearest2d", lambda x: F.interpolate(x, scale_factor=2, mode="nearest"), [1, 3, 4, 6]),
    ("aten::upsample_nearest2d", lambda x: F.interpolate(x, scale_factor=1.5, mode="nearest"), [1, 2, 4, 4]),
    ("aten::sum", lambda x: x.sum(), [2, 3]),
    ("aten::mean", lambda x: x.mean(), [2, 3]),
    ("aten::mean", lambda x: x.mean([2, 3]), [1, 8, 4, 4]),
    ("aten::mean", lambda x: x.mean([2, 3], keepdim=True), [1, 8, 4, 4]),
    ("aten::sum", lambda x: x.sum(1), [2, 3, 4]),
    ("aten::sum", lambda x: x.sum(-1, dtype=torch.float64), [2, 3, 4]),
    ("aten::mean", lambda x: x.mean([0, -1], keepdim=True), [2, 3, 4]),
]


@pytest.mark.parametrize("kind, fn, shape", RECORDED)
def test_records_are_torchs_result_on_the_same_data(tl, kind, fn, shape):
    check_records(tl, kind, fn, shape, lambda got, want: np.testing.assert_allclose(got, want, rtol=1e-6))


def test_sum_and_mean_of_every_element(tl):
    x = torch.tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    for fn, expected in ((lambda t: t.sum(), 21.0), (lambda t: t.mean(), 3.5)):
        graph = traced_graph(fn, x)
        (node,) = [n for n in graph.nodes() if n.kind() in ("aten::sum", "aten::mean")]
        record = infer(tl, graph, [(x, True)])[node.output().debugName()]
        assert record["shape"] == [] and record["value"].shape == () and record["value"] == expected


def test_padding_is_averaged_in_whatever_the_node_asks(tl):
    """The record follows PyTorch's defaults: the padded zeros are counted."""
    x = torch.ones(1, 1, 3, 3)
    graph = traced_graph(lambda t: F.avg_pool2d(t, 3, 1, 1, count_include_pad=False), x)
    record = infer(tl, graph, [(x, True)])[node_of(graph, "aten::avg_pool2d").output().debugName()]
    np.testing.assert_allclose(record["value"][0, 0], [[4 / 9, 6 / 9, 4 / 9], [6 / 9, 1, 6 / 9], [4 / 9, 6 / 9, 4 / 9]],
                               rtol=1e-6)


def recorded_and_converted(tl, tracker, kind, fn, shape):
    """The node's record, torch's result, and its converter's refusal."""
    x = torch.randn(shape)
    graph = traced_graph(fn, x)
    node = node_of(graph, kind)
    outputs = infer(tl, graph, [(x, False)])
    with torch.no_grad():
        assert outputs[node.output().debugName()]["shape"] == list(fn(x).shape)
    tl.OpsFactory.reference_tracker = tracker
    with pytest.raises(AssertionError) as refused:
        tl.OpsFactory.convert_and_create_op(kind, node, outputs)
    return node.output().debugName(), str(refused.value)


# A max pooling in ceil mode whose shape differs from the rounded-down one the NPU computes:
# its record is torch's own (the shape the model goes on with), its converter refuses it,
# naming both shapes, torch's in each mode.
@pytest.mark.parametrize("args, shape", [((2, 2), [1, 1, 5, 5]), ((3, 2), [1, 16, 8, 8]), ((3, 2, 1), [1, 2, 6, 7]),
                                         (([3, 2], [2, 1], 0, [1, 2]), [1, 3, 8, 9])])
def test_max_pooling_in_ceil_mode_that_changes_the_shape_is_refused_when_converted(tl, tracker, args, shape):
    fn = lambda t: F.max_pool2d(t, *args, ceil_mode=True)
    name, message = recorded_and_converted(tl, tracker, "aten::max_pool2d", fn, shape)
    x = torch.randn(shape)
    ceil, floor = list(fn(x).shape), list(F.max_pool2d(x, *args).shape)
    assert ceil != floor
    assert message == ("[ERROR] The aten::max_pool2d node %s pools in ceil_mode to %s, but the NPU MaxPool2d operator "
                       "only computes the rounded-down shape %s!" % (name, ceil, floor))


# Refused when converted, apart from the record, which is torch's own.
@pytest.mark.parametrize("kind, fn, message", [
    ("aten::adaptive_avg_pool2d", lambda t: F.adaptive_avg_pool2d(t, [5, 1]),
     "[ERROR] NPU compiler does not support adaptive_avg_pool2d with output_size = [5, 1]."),
    ("aten::adaptive_avg_pool2d", lambda t: F.adaptive_avg_pool2d(t, [7, 5]),
     "[ERROR] NPU compiler does not support adaptive_avg_pool2d with output_size = [7, 5]."),
    ("aten::adaptive_avg_pool2d", lambda t: F.adaptive_avg_pool2d(t, [2, 2]),
     "[ERROR] NPU compiler does not support adaptive_avg_pool2d with output_size = [2, 2]."),
    ("aten::upsample_nearest2d", lambda t: F.interpolate(t, size=(14, 12), mode="nearest"),
     "[ERROR] The aten::upsample_nearest2d node {} gives the output size [14, 12]: the NPU UpSampleNearest operator "
     "only supports a scale_factor, or a size that is a whole multiple of the input's height and width!"),
])
def test_what_the_npu_does_not_compute_is_refused_by_the_converter(tl, tracker, kind, fn, message):
    name, refused = recorded_and_converted(tl, tracker, kind, fn, [1, 8, 7, 5])
    assert refused == message.format(name)


@pytest.mark.parametrize("kind", ["aten::sum", "aten::mean"])
@pytest.mark.parametrize("count", [1, 3, 5])
def test_reductions_of_other_input_counts_are_refused(tl, kind, count):
    outputs = {"x": {"value": None, "shape": [2, 3]}}
    outputs.update({"a%d" % i: {"value": None, "shape": None} for i in range(1, count)})
    with pytest.raises(AssertionError) as refused:
        tl.OpsFactory.gen_op_info(kind, Node(["x"] + ["a%d" % i for i in range(1, count)]), outputs)
    assert str(refused.value) == "[ERROR] The %s operator has %d inputs!" % (kind, count)


# ---- converters ---------------------------------------------------------------------------

def test_max_pooling_converter_copies_the_parameters(tl, tracker):
    fn = lambda t: F.max_pool2d(t.detach(), [2, 3], [2, 3], [0, 0], [1, 1])
    op, node, outputs, graph = converted(tl, tracker, fn, [1, 2, 8, 9], "aten::max_pool2d")
    assert op.op_type == "MaxPool2d" and op.layout_type == "LayoutRelate"
    assert op.name == node.output().debugName()
    assert op.input_names == [next(graph.inputs()).debugName()]  # the value behind the detach
    assert list(op.attrs) == ["kernel", "stride", "padding", "dilation", "op_torch_shape"]
    assert op.attrs == {"kernel": [2, 3], "stride": [2, 3], "padding": [0, 0], "dilation": [1, 1],
                        "op_torch_shape": outputs[op.name]["shape"]}


# The window checks of the pooling's shape step, made by the converter on the node's input
# of the model's [n, c, h, w] as the NPU holds it, [n, h, w, c]: its refusal comes with the
# other converters' refusals, in graph order.
@pytest.mark.parametrize("fn, shape, message", [
    (lambda t: F.max_pool2d(t, 3, 2, 1), [1, 8, 16, 16], "[ERROR] MaxPool operator does not support padding!"),
    (lambda t: F.avg_pool2d(t, 3, 2, 1), [1, 8, 16, 16], "[ERROR] AvgPool2d operator does not support padding!"),
    (lambda t: F.max_pool2d(t, 3, 2), [1, 8, 16, 16], "[ERROR] MaxPool operator {}: kernel size must be equal to "
                                                      "stride size."),
    (lambda t: F.max_pool2d(t, 2, 2, 0, 2), [1, 8, 16, 16], "[ERROR] MaxPool operator {}: dilation size must be both "
                                                            "equat to 1"),
    # height 7 is the model's axis 2, not the channels (axis 1)
    (lambda t: F.avg_pool2d(t, 2), [1, 8, 7, 8], "[ERROR] AvgPool2d operator {}: input size i_h(i_w) must be "
                                                 "divisible by kernel size k_h(k_w)!i_h=7, k_h=2 | i_w=8, k_w=2"),
    (lambda t: F.max_pool2d(t, [2, 3]), [1, 5, 8, 7], "[ERROR] MaxPool operator {}: input size i_h(i_w) must be "
                                                      "divisible by kernel size k_h(k_w)!i_h=8, k_h=2 | i_w=7, k_w=3"),
])
def test_pooling_converters_refuse_what_the_npu_cannot_pool(tl, tracker, fn, shape, message):
    x = torch.randn(shape)
    graph = traced_graph(fn, x)
    kind = "aten::max_pool2d" if "MaxPool" in message else "aten::avg_pool2d"
    node = node_of(graph, kind)
    outputs = infer(tl, graph, [(x, False)])
    tl.OpsFactory.reference_tracker = tracker
    with pytest.raises(AssertionError) as refused:
        tl.OpsFactory.convert_and_create_op(kind, node, outputs)
    assert str(refused.value) == message.format(node.output().debugName())


def test_pooling_converters_take_the_channels_apart_from_the_window(tl, tracker):
    # 6 channels under a window of 4: only height and width must divide
    op, *_ = converted(tl, tracker, lambda t: F.max_pool2d(t, 4), [1, 6, 8, 8], "aten::max_pool2d")
    assert op.attrs["op_torch_shape"] == [1, 6, 2, 2]


def test_max_pooling_ceil_mode_and_a_left_out_stride(tl, tracker):
    plain, *_ = converted(tl, tracker, lambda t: F.max_pool2d(t, 2), [1, 2, 8, 8], "aten::max_pool2d")
    ceil, *_ = converted(tl, tracker, lambda t: F.max_pool2d(t, 2, ceil_mode=True), [1, 2, 8, 8], "aten::max_pool2d")
    assert plain.attrs == ceil.attrs == {"kernel": [2, 2], "stride": [], "padding": [0, 0], "dilation": [1, 1],
                                         "op_torch_shape": [1, 2, 4, 4]}


def test_average_pooling_converter_with_the_default_options(tl, tracker):
    op, *_ = converted(tl, tracker, lambda t: F.avg_pool2d(t, [2, 3]), [1, 3, 4, 6], "aten::avg_pool2d")
    assert op.op_type == "AvgPool2d" and list(op.attrs) == ["kernel", "stride", "padding", "op_torch_shape"]
    assert op.attrs == {"kernel": [2, 3], "stride": [], "padding": [0, 0], "op_torch_shape": [1, 3, 2, 2]}


# (options, input side, the argument's words; None: the value computes what the default does)
AVG_OPTIONS = [
    (dict(ceil_mode=True), 4, None),  # 4 = 2 windows of 2: rounded up or down alike
    (dict(count_include_pad=False), 4, "count_include_pad is False, where the NPU computes True alone"),
    (dict(divisor_override=3), 4, "divisor_override is 3, where the NPU divides by the window's 4 elements alone"),
    (dict(divisor_override=4), 4, None),  # the window's own size
]


@pytest.mark.parametrize("options, side, words", AVG_OPTIONS)
def test_average_pooling_options_that_change_the_result_are_refused_by_value(tl, tracker, options, side, words):
    x = torch.randn(1, 3, side, side)
    graph = traced_graph(lambda t: F.avg_pool2d(t.contiguous(), 2, **options), x)
    outputs = infer(tl, graph, [(x, False)])
    node = node_of(graph, "aten::avg_pool2d")
    pooled = next(node.inputs()).debugName()  # the contiguous's output, not the value behind it
    if words is None:
        assert tl._avg_pool2d(node, outputs, tracker).op_type == "AvgPool2d"
        return
    with pytest.raises(AssertionError) as refused:
        tl._avg_pool2d(node, outputs, tracker)
    assert str(refused.value) == ("[ERROR] The configuration of Avg_pool2d %s parameters is wrong," % pooled + " " +
                                  "ceil_mode, count_include_pad, divisor_override must use default value!: its "
                                  "argument " + words)


def test_adaptive_pooling_converter(tl, tracker):
    op, *_ = converted(tl, tracker, lambda t: F.adaptive_avg_pool2d(t, [1, 5]), [1, 8, 7, 5], "aten::adaptive_avg_pool2d")
    assert op.op_type == "AdaptiveAvgPool2d" and op.attrs == {"output_size": [1, 5], "op_torch_shape": [1, 8, 1, 5]}


def test_upsampling_converter_takes_the_one_whole_factor(tl, tracker):
    fn = lambda t: F.interpolate(t.detach(), scale_factor=2, mode="nearest")
    op, node, outputs, graph = converted(tl, tracker, fn, [1, 3, 4, 6], "aten::upsample_nearest2d")
    assert op.op_type == "UpSampleNearest" and op.input_names == [next(graph.inputs()).debugName()]
    assert list(op.attrs) == ["scale_factor", "op_torch_shape"]
    assert op.attrs == {"scale_factor": 2, "op_torch_shape": [1, 3, 8, 12]} and type(op.attrs["scale_factor"]) is int


def upsample_node(tl, factors, rank=4):
    x = torch.randn(1, 3, 4, 4)
    graph = traced_graph(lambda t: F.interpolate(t, scale_factor=factors, mode="nearest"), x)
    outputs = infer(tl, graph, [(x, False)])
    outputs[next(graph.inputs()).debugName()]["shape"] = [1, 3, 4, 4][4 - rank:]
    return node_of(graph, "aten::upsample_nearest2d"), outputs


SAME_FACTOR = (r"^\[ERROR\] The NPU UpSampleNearest operator only supports the same scale factor for height \(h\) "
               r"and width \(w\), but the current scale_factor is \[2\.0, 3\.0\]\.$")


@pytest.mark.parametrize("factors, rank, message", [
    ([2.0, 3.0], 4, SAME_FACTOR),
    ([2.0, 3.0], 3, SAME_FACTOR),  # the factors are checked before the rank
    ([2.0, 2.0], 3, r"^\[ERROR\] The input of NPU UpSampleNearest operator only supports four-dimensions tensor!$"),
    ([1.5, 1.5], 4, r"^\[ERROR\] The NPU UpSampleNearest operator {node} only supports a whole scale factor of 1 or "
                    r"more, but the current scale_factor is \[1\.5, 1\.5\]\.$"),
    ([0.5, 0.5], 4, r"only supports a whole scale factor of 1 or more, but the current scale_factor is \[0\.5, 0\.5\]"),
])
def test_upsampling_factors_the_npu_cannot_run_are_refused(tl, tracker, factors, rank, message):
    node, outputs = upsample_node(tl, factors, rank)
    with pytest.raises(AssertionError, match=message.replace("{node}", node.output().debugName())):
        tl._upsample_nearest2d(node, outputs, tracker)


REDUCED = [
    (lambda t: t.sum(), "aten::sum", "ReduceSum", None, False, []),
    # every element, with an element type: input 1 is the type's number (7), not an axis
    (lambda t: t.sum(dtype=torch.float64), "aten::sum", "ReduceSum", None, False, []),
    (lambda t: t.mean([2, 3], keepdim=True), "aten::mean", "ReduceMean", [2, 3], True, [1, 8, 1, 1]),
    (lambda t: t.mean([2, 3]), "aten::mean", "ReduceMean", [2, 3], False, [1, 8]),
    (lambda t: t.sum([-1], dtype=torch.float64), "aten::sum", "ReduceSum", [-1], False, [1, 8, 4]),
    (lambda t: t.sum([3, 1]), "aten::sum", "ReduceSum", [3, 1], False, [1, 4]),
]


@pytest.mark.parametrize("fn, kind, cls, dim, keepdim, shape", REDUCED)
def test_reduction_converters_copy_dim_and_keepdim_as_recorded(tl, tracker, fn, kind, cls, dim, keepdim, shape):
    op, node, outputs, graph = converted(tl, tracker, lambda t: fn(t.detach()), [1, 8, 4, 4], kind)
    assert op.op_type == cls and op.layout_type == "LayoutIndependent"
    assert op.input_names == [next(graph.inputs()).debugName()]
    assert list(op.attrs) == ["keepdim", "dim", "op_torch_shape"]
    assert op.attrs == {"keepdim": keepdim, "dim": dim, "op_torch_shape": shape}


def test_sum_and_mean_nodes_differ_only_in_their_class(tl, tracker):
    total, *_ = converted(tl, tracker, lambda t: t.sum([1], keepdim=True), [2, 3, 4], "aten::sum")
    mean, *_ = converted(tl, tracker, lambda t: t.mean([1], keepdim=True), [2, 3, 4], "aten::mean")
    assert total.attrs == mean.attrs and (total.op_type, mean.op_type) == ("ReduceSum", "ReduceMean")
