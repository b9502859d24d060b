"""Permute: its shape, view, compile-time value and Transpose commands, checked against torch's
permute on the same data; the layout permute's axis list; the permute and transpose nodes."""
import numpy as np
import pytest
import torch

from tests.tensorflow.graphdef_layers.memory_model import Memory, data_moves, transpose_commands
from tests.torch.conftest import Node, traced_graph

CMD_BASE, DATA_BASE, DATA_IN_BASE = 0x20000000, 0x10000000, 0x30000000


@pytest.fixture
def source(make, config):
    """A model input of `shape`, fed in the model's axis order."""
    config.FLOAT_SIZE = 2

    def build(shape, name="x", data_format="SAME", transpose_dim=None):
        op = make("Placeholder", name, attrs={"transpose_dim": transpose_dim}, data_format=data_format)
        op.gen_shape(list(shape))
        return op
    return build


def permute_of(make, data, dims, name="p"):
    op = make("Permute", name, [data], attrs={"dims": dims})
    op.gen_shape()
    return op


def place(permute, data):
    """Memory for a model input at DATA_IN 0, the permute's output at DATA 0x400, its scratch
    (where it asks for one) at DATA 0x10000 and its commands at CMD 0x100."""
    data._io_type = "in"
    data.data_addr, permute.data_addr, permute.cmd_addr = 0, 0x400, 0x100
    permute.acquire_tmp_size()
    if permute.tmp_size:
        permute.tmp_addr = 0x10000


@pytest.mark.parametrize("shape, dims", [
    ([2, 16, 8, 8], [0, 2, 3, 1]), ([1, 8, 8, 16], [0, 3, 1, 2]), ([3, 5, 7], [0, 2, 1]), ([6, 10], [1, 0]),
    ([4, 5, 6], [2, 0, 1]), ([2, 3, 4, 5], [2, 3, 0, 1]), ([2, 3, 4, 5], [0, -1, 1, 2]),
    ([4, 6, 3], [1, 0, 2]), ([1, 5, 7, 2], [0, 2, 1, 3]), ([1, 5, 7, 1], [0, 2, 1, 3]),
])
def test_transpose_commands_give_torchs_permute(tl, make, source, shape, dims):
    x = source(shape)
    p = permute_of(make, x, dims)
    expected = torch.randn(shape)
    assert p.shape == list(expected.permute(dims).shape) and p.size == expected.numel() * 2
    assert p.attrs["transpose_dim"] is None and not p._transpose_omit
    place(p, x)
    p.write_op_cmd()
    memory = Memory()
    memory.write(DATA_IN_BASE, expected.numpy())
    moves = data_moves(p)
    for kind, request in moves:
        memory.run(kind, request)
    assert np.array_equal(memory.read(DATA_BASE | 0x400, expected.numel()),
                          expected.permute(dims).flatten().numpy().astype(np.float64))
    assert len(p.cmd) == 7 * len(moves) and p.cmd_type == ["transpose"] * len(moves)
    assert p.tmp_size == (expected.numel() * 2 if p._transpose_hwc_2_whc else 0)


def test_hw_exchange_commands_worked_numbers(make, source):
    x = source([4, 6, 3])
    p = permute_of(make, x, [1, 0, 2])
    assert (p._batch, p._row, p._col, p._channel, p._transpose_hwc_2_whc) == (1, 4, 6, 3, True)
    place(p, x)
    assert p.tmp_size == 144
    p.write_op_cmd()
    made = [(r["cmd_addr"], r["batch"], r["total_row"], r["total_col"], r["data_addr"], r["out_addr"])
            for r in transpose_commands(p)]
    assert made == [(CMD_BASE | 0x100, 1, 4, 18, DATA_IN_BASE, DATA_BASE | 0x10000),
                    (CMD_BASE | 0x11C, 6, 3, 4, DATA_BASE | 0x10000, DATA_BASE | 0x400)]
    last = transpose_commands(p)[1]
    assert len(p.cmd) == 14 and p._cmd_attrs == {k: last[k] for k in ("data_addr", "out_addr", "cmd_addr", "batch",
                                                                     "total_row", "total_col")}


@pytest.mark.parametrize("shape, dims, out", [
    ([1, 8, 1, 16], [2, 1, 0, 3], [1, 8, 1, 16]), ([4, 1, 5], [0, 2, 1], [4, 5, 1]), ([2, 3, 4], [0, 1, 2], [2, 3, 4]),
    ([2, 1, 3], [-3, -1, -2], [2, 3, 1]),
])
def test_permute_that_moves_no_data_is_a_view(tl, make, source, RefMode, shape, dims, out):
    x = source(shape)
    p = permute_of(make, x, dims)
    assert (p.shape, p.size, p._transpose_omit) == (out, int(np.prod(out)) * 2, True)
    assert (p._batch, p._row, p._col, p._channel) == (0, 0, 0, 1)
    p.set_ref_info()
    assert p.ref_mode is RefMode.OptiValueRef and p.ref_addr_offset == 0
    assert p._reference_tracker.ref_ops[p] == [x]
    place(p, x)
    p.write_op_cmd()
    assert (p.cmd, p.cmd_type, p.tmp_size) == ([], "", 0)
    assert np.array_equal(torch.arange(np.prod(shape)).reshape(shape).permute(dims).flatten(),
                          torch.arange(np.prod(shape)))


def test_constant_input_is_permuted_at_compile_time(tl, make):
    w = make("Const", "w", attrs={"value": np.array([[1, 2, 3], [4, 5, 6]], dtype=np.float32)})
    w.gen_shape()
    w.prepare_content()
    p = permute_of(make, w, [1, 0])
    p.prepare_content()
    assert list(p.value) == [1, 4, 2, 5, 3, 6] == torch.tensor([[1., 2, 3], [4, 5, 6]]).permute(1, 0).flatten().tolist()
    assert p.is_content_prepared and p.is_resident and p.size == 12
    p.write_op_cmd()
    assert (p.cmd, p.cmd_type) == ([], "")


@pytest.mark.parametrize("value", [np.arange(24, dtype=np.int64).reshape(2, 3, 4),
                                   torch.randn(2, 3, 4).numpy(), np.arange(24.0).reshape(2, 3, 4),
                                   np.arange(24).reshape(2, 3, 4) % 3 == 0,
                                   (np.arange(24) * 37 % 256 - 128).astype(np.int8).reshape(2, 3, 4),
                                   (np.arange(24) * 11).astype(np.uint8).reshape(2, 3, 4),
                                   (np.arange(24) * -999).astype(np.int16).reshape(2, 3, 4),
                                   (np.arange(24) * 2**27).astype(np.int32).reshape(2, 3, 4),
                                   (np.arange(24) / 7 - 1).astype(np.float16).reshape(2, 3, 4)],
                         ids=["int64", "float32", "float64", "bool", "int8", "uint8", "int16", "int32", "float16"])
def test_constant_values_keep_torchs_element_type(make, value):
    w = make("Const", "w", attrs={"value": value})
    w.gen_shape()
    w.prepare_content()
    p = permute_of(make, w, [2, 0, -2])
    p.prepare_content()
    expected = torch.tensor(value).permute(2, 0, 1).reshape(-1)
    assert np.asarray(p.value).dtype == expected.numpy().dtype
    assert np.array_equal(np.asarray(p.value), expected.numpy())


@pytest.mark.parametrize("value", [[0.1, 0.2, 0.3, 0.4], [1, 2, 3, 2**40], [True, False, False, True], [1, 2.5, 3, 4],
                                   (0.1, 0.2, 0.3, 0.4), np.array([0.1, 0.2, 0.3, 0.4])])
def test_host_values_take_the_element_type_torch_gives_them(make, source, value):
    """A list of floats becomes 32-bit floats, of integers 64-bit integers, of truth values bools."""
    x = source([2, 2])
    x._update_prepared_info()
    x.value = value
    p = permute_of(make, x, [1, 0])
    p.prepare_content()
    expected = torch.tensor(value).reshape(2, 2).permute(1, 0).reshape(-1).numpy()
    assert np.asarray(p.value).dtype == expected.dtype
    assert np.array_equal(np.asarray(p.value), expected)


def test_input_without_value_leaves_the_permute_unprepared(make, source):
    p = permute_of(make, source([2, 3]), [1, 0])
    p.prepare_content()
    assert not p.is_content_prepared and p.value is None


@pytest.mark.parametrize("shape, dims, message", [
    ([256, 3, 5], [0, 2, 1], "[ERROR] Transpose operator p with an input batch size of 256 is unsupported."
                             " The batch size should be less than 256"),
    ([2, 3, 256], [1, 0, 2], "[ERROR] Transpose input channel 256 not supported,"
                             " channel should less than 256"),
    ([2, 3, 4, 5], [1, 0, 3, 2], "[ERROR] p transpose [2, 3, 4, 5] to [3, 2, 5, 4] is not supported"),
    ([2, 3, 4, 5], [-1, 1, 2, 0], "[ERROR] p transpose [2, 3, 4, 5] to [5, 3, 4, 2] is not supported"),
    ([2, 3, 4, 5], [1, 3, 0, 2], "[ERROR] Transpose of the axes [1, 3, 0, 2] is not supported: "
                                 "one transpose only swaps two blocks of consecutive axes"),
])
def test_permutations_the_commands_cannot_carry_are_refused(make, source, shape, dims, message):
    with pytest.raises(AssertionError) as e:
        permute_of(make, source(shape), dims)
    assert str(e.value) == message


@pytest.mark.parametrize("shape, dims", [([255, 3, 5], [0, 2, 1]), ([2, 3, 255], [1, 0, 2]), ([1, 300, 2, 3], [0, 2, 1, 3])])
def test_limits_just_inside_pass(make, source, shape, dims):
    assert permute_of(make, source(shape), dims).shape == list(torch.empty(shape).permute(dims).shape)


@pytest.mark.parametrize("dims", [[0, 0, 1], [0, 1], [0, 1, 3], None, [0, 1, "2"]])
def test_axis_lists_torch_refuses_fail_with_torchs_error(make, source, dims):
    with pytest.raises(Exception) as expected:
        torch.randn(2, 3, 4).permute(dims=dims)
    with pytest.raises(type(expected.value)) as e:
        permute_of(make, source([2, 3, 4]), dims)
    assert str(e.value) == str(expected.value)


def test_classifiers_from_the_host(tl, tracker):
    p = tl.Permute("p", ["x"], {}, tracker)
    assert p.transpose_2dim((0, 2, 3, 1), (2, 16, 8, 8), (2, 8, 8, 16)) == (True, (2, 16, 64, 1))
    assert p.transpose_2dim((2, 1, 0), (4, 5, 6), (6, 5, 4)) == (False, ())
    with pytest.raises(AssertionError, match=r"^\[BUG\] Transpose error: \[0, 1, 2\]$"):
        p.transpose_2dim((0, 1, 2), (4, 5, 6), (4, 5, 6))
    assert p.transpose_hwc_2_whc((1, 0, 2), (4, 6, 3)) == (True, (1, 4, 6, 3))
    assert p.transpose_hwc_2_whc([0, 2, 1, 3], [2, 5, 7, 2]) == (False, ())
    assert p.transpose_omit([1, 8, 1, 16], [2, 1, 0, 3]) and not p.transpose_omit([2, 3, 4], [0, 2, 1])


def test_inference_attrs_finds_the_inverse_order(tl, tracker):
    p = tl.Permute("p", ["x"], {}, tracker)
    probe = torch.randn(3, 7, 2, 5)
    assert p.inference_attrs(probe, probe.permute(0, 2, 3, 1)) == [0, 3, 1, 2]
    assert p.inference_attrs(probe, probe) == [0, 1, 2, 3]
    with pytest.raises(AssertionError, match=r"^\[ERROR\] Layout Permute operator p: dim attribute inference has failed$"):
        p.inference_attrs(probe, torch.randn(3, 7, 2, 5))


# ---- layout permutes: the axis list from the producer and the consumer ----

def layout_permute(make, producer, consumer_cls, siblings=(), **consumer_fields):
    lp = make("Permute", "lp", [producer], attrs={}, layout_type="SpecForbidden")
    make(consumer_cls, "c", [lp, *siblings], **consumer_fields)
    return lp


@pytest.mark.parametrize("shape, dims, transpose_dim", [([1, 3, 8, 8], [0, 2, 3, 1], [0, 3, 1, 2]),
                                                        ([1, 16, 8], [0, 2, 1], [0, 2, 1])])
def test_layout_permute_into_channel_last(make, source, shape, dims, transpose_dim):
    x = source(shape)
    lp = layout_permute(make, x, "UpSampleNearest")
    lp.gen_shape()
    assert lp.attrs["dims"] == dims and lp.attrs["transpose_dim"] == transpose_dim
    assert lp.shape == list(torch.empty(shape).permute(dims).shape)


def test_layout_permute_back_into_model_order(make, source):
    x = source([1, 8, 8, 3], data_format="NS", transpose_dim=[0, 3, 1, 2])
    lp = layout_permute(make, x, "Reshape")
    lp.gen_shape()
    assert lp.attrs["dims"] is x.attrs["transpose_dim"] and lp.attrs["transpose_dim"] is None
    assert lp.shape == [1, 3, 8, 8]


def test_layout_permute_takes_the_first_other_input_of_a_concat(make, source):
    x = source([1, 3, 8, 8])
    first = source([1, 8, 8, 3], "a", "NS", [0, 3, 1, 2])
    second = source([1, 8, 3], "b", "NS", [0, 2, 1])
    lp = layout_permute(make, x, "Concat", [first, second])
    assert lp.get_layout_permute_dims() == [0, 2, 3, 1]


# The small operand's shape as PyTorch reported it, ones in front to the large one's rank,
# must be a vector ([batch, size] or [batch, size, 1, ...]): a channel vector is taken to
# channels last, anything else is refused.
@pytest.mark.parametrize("small, accepted", [
    ([1, 64, 1, 1], True), ([64, 1, 1], True), ([64], False), ([1, 64], False), ([64, 1], False),
])
def test_layout_permute_before_an_add_of_two_layout_permutes(tl, make, source, small, accepted):
    x, y = source([1, 64, 8, 8]), source(small, "y")
    x.attrs["op_torch_shape"], y.attrs["op_torch_shape"] = [1, 64, 8, 8], small
    lp = make("Permute", "lp", [x], attrs={}, layout_type="SpecForbidden")
    other = make("Permute", "other", [y], attrs={}, layout_type="SpecForbidden")
    add = tl.Add("c", ["lp", "other"], {}, "ElementWise", False, {"large_op_index": 0, "small_op_index": 1},
                 lp._reference_tracker)
    add.input_ops, lp.output_ops, other.output_ops = [lp, other], [add], [add]
    padded = [1] * (4 - len(small)) + small
    assert tl.is_vector(padded) is accepted  # the module's own rule agrees with the layout rule's
    if accepted:
        assert lp.get_layout_permute_dims() == [0, 2, 3, 1]
    else:
        with pytest.raises(AssertionError, match=r"^\[ERROR\] Operator Add \(name c\) unsupport!$"):
            lp.get_layout_permute_dims()


def test_layout_permute_faults(make, source):
    x = source([1, 3, 8, 8])
    with pytest.raises(AssertionError, match=r"^\[ERROR\] The data format of Placeholder operator b wrong!$"):
        layout_permute(make, x, "Concat", [source([1, 3, 8, 8], "b")]).get_layout_permute_dims()
    with pytest.raises(KeyError, match="transpose_dim"):
        layout_permute(make, make("Relu", "r"), "UpSampleNearest").get_layout_permute_dims()
    with pytest.raises(IndexError):
        make("Permute", "alone", [x], attrs={}, layout_type="SpecForbidden").get_layout_permute_dims()


# ---- the permute and transpose nodes ----

@pytest.mark.parametrize("rank, dim0, dim1, dims", [
    (4, 1, 2, [0, 2, 1, 3]), (4, 2, 1, [0, 2, 1, 3]), (4, -1, -2, [0, 1, -1, -2]), (4, -1, 0, [-1, 1, 2, 0]),
    (4, 0, 0, [0, 1, 2, 3]), (4, 3, -1, [0, 1, 2, 3]), (2, 0, 1, [1, 0]),
])
def test_transpose_converter_swaps_two_entries(tl, tracker, rank, dim0, dim1, dims):
    shape = list(range(2, 2 + rank))
    outputs = {"x": {"value": None, "shape": shape}, "d0": {"value": dim0}, "d1": {"value": dim1},
               "out": tl._transpose_info(Node(["x", "d0", "d1"]), {"x": {"value": None, "shape": shape},
                                                                   "d0": {"value": dim0}, "d1": {"value": dim1}})}
    op = tl._transpose(Node(["x", "d0", "d1"]), outputs, tracker)
    assert type(op) is tl.Permute and op.name == "out" and op.input_names == ["x"]
    assert list(op.attrs) == ["dims", "op_torch_shape"] and op.attrs["dims"] == dims
    assert op.attrs["op_torch_shape"] == list(torch.randn(shape).transpose(dim0, dim1).shape)
    assert op._reference_tracker is tracker and op.layout_type == "Forbidden"


@pytest.mark.parametrize("dim0, error", [(4, IndexError), (None, TypeError)])
def test_transpose_converter_refuses_dimensions_outside_the_rank(tl, tracker, dim0, error):
    outputs = {"x": {"value": None, "shape": [1, 2, 3, 4]}, "d0": {"value": dim0}, "d1": {"value": 1},
               "out": {"value": None, "shape": [1, 2, 3, 4]}}
    with pytest.raises(error):
        tl._transpose(Node(["x", "d0", "d1"]), outputs, tracker)


def test_permute_converter_keeps_the_recorded_list(tl, tracker):
    dims = [0, -1, 1, 2]
    outputs = {"x": {"value": None, "shape": [1, 3, 8, 8]}, "d": {"value": dims},
               "out": {"value": None, "shape": [1, 8, 3, 8]}}
    op = tl._permute(Node(["x", "d"]), outputs, tracker)
    assert op.attrs["dims"] is dims and op.attrs["op_torch_shape"] == [1, 8, 3, 8] and op.input_names == ["x"]
    with pytest.raises(IndexError):
        tl._permute(Node(["x"]), outputs, tracker)
    with pytest.raises(KeyError):
        tl._permute(Node(["x", "d"], "missing"), outputs, tracker)


@pytest.mark.parametrize("shape, info, args", [
    ([2, 3], "_transpose_info", (0, 1)), ([1, 3, 4], "_transpose_info", (-1, -2)),
    ([1, 3, 8, 8], "_permute_info", ([0, 2, 3, 1],)), ([2, 3, 4], "_permute_info", ([-1, 0, 1],)),
])
@pytest.mark.parametrize("known", [False, True])
def test_inference_records_torchs_result(tl, shape, info, args, known):
    x = torch.arange(int(np.prod(shape)), dtype=torch.int32).reshape(shape)
    outputs = {"x": {"value": x.numpy() if known else None, "shape": shape}}
    names = ["x"]
    for i, a in enumerate(args):
        outputs[f"a{i}"] = {"value": a}
        names.append(f"a{i}")
    record = getattr(tl, info)(Node(names), outputs)
    expected = x.transpose(*args) if info == "_transpose_info" else x.permute(*args)
    assert list(record) == ["value", "shape"] and record["shape"] == list(expected.shape)
    if known:
        assert record["value"].dtype == expected.numpy().dtype and np.array_equal(record["value"], expected.numpy())
    else:
        assert record["value"] is None
    with pytest.raises(Exception):
        getattr(tl, info)(Node(names), {**outputs, "a0": {"value": None}})


def test_traced_permute_and_transpose_through_their_functions(tl, tracker):
    """A traced model's permute and transpose nodes, recorded and converted as the driver does."""
    class Model(torch.nn.Module):
        def forward(self, x):
            return x.detach().permute(0, 2, 3, 1).transpose(-1, 0).contiguous()

    example = torch.randn(2, 3, 4, 5)
    graph = traced_graph(Model(), example)
    x = list(graph.inputs())[1]  # after the module itself
    outputs = {x.debugName(): {"value": None, "shape": list(example.shape)}}
    made = []
    for node in graph.nodes():
        kind = node.kind()
        if kind == "prim::Constant":
            outputs[node.output().debugName()] = {"value": node.output().toIValue(), "shape": []}
        elif kind == "prim::ListConstruct":
            outputs[node.output().debugName()] = {
                "value": [outputs[i.debugName()]["value"] for i in node.inputs()], "shape": []}
        else:
            name = kind.split("::")[1]
            outputs[node.output().debugName()] = getattr(tl, f"_{name}_info")(node, outputs)
            if name in ("permute", "transpose"):
                made.append(getattr(tl, f"_{name}")(node, outputs, tracker))
    result = Model()(example)
    assert outputs[next(graph.outputs()).debugName()]["shape"] == list(result.shape)
    permute, transpose = made
    assert permute.attrs["dims"] == [0, 2, 3, 1] and permute.input_names == [x.debugName()]
    assert transpose.attrs["dims"] == [-1, 1, 2, 0] and transpose.input_names == [permute.name]
    assert transpose.attrs["op_torch_shape"] == list(result.shape)


# ---- Pad and FusedSlice: their per-axis attributes into the order of an input held channel last ----

@pytest.mark.parametrize("cls", ["Pad", "FusedSlice"])
@pytest.mark.parametrize("shape, transpose_dim, dims", [
    ([1, 8, 8, 3], [0, 3, 1, 2], [0, 2, 3, 1]), ([1, 3, 8, 8], [0, 2, 3, 1], [0, 3, 1, 2]),
    ([1, 8, 3], [0, 2, 1], [0, 2, 1]), ([2, 3, 4, 5], [0, 1, 2, 3], [0, 1, 2, 3]),
])
def test_per_axis_attributes_follow_the_held_order(make, source, cls, shape, transpose_dim, dims):
    x = source(shape, data_format="NS", transpose_dim=transpose_dim)
    op = make(cls, "op", [x])
    assert op.get_layout_permute_dims() == dims
    held = torch.randn(shape)  # the data as held; transpose_dim brings it into the model's order
    assert list(held.permute(transpose_dim).permute(dims).shape) == shape


@pytest.mark.parametrize("cls", ["Pad", "FusedSlice"])
def test_a_transpose_dim_torch_refuses_fails_with_torchs_error(make, source, cls):
    x = source([1, 8, 8, 3], data_format="NS", transpose_dim=[0, 2, 1])
    with pytest.raises(RuntimeError) as expected:
        torch.randn(1, 8, 8, 3).permute([0, 2, 1])
    with pytest.raises(RuntimeError) as e:
        make(cls, "op", [x]).get_layout_permute_dims()
    assert str(e.value) == str(expected.value)
