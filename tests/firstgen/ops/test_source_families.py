"""The source, alias, view and compile-time shape operators: their shapes, values,
aliases and address records, compared with TensorFlow's own results where it computes one."""
import numpy as np
import pytest

from op_builders import const, data_input, evaluated, placed, settle


@pytest.fixture
def settings(ops, monkeypatch):
    monkeypatch.setattr(ops.Config, "FLOAT_SIZE", 2)
    monkeypatch.setattr(ops.Config, "NRE", False)
    return ops.Config


@pytest.fixture
def tf():
    import tensorflow as module
    return module


@pytest.mark.parametrize("values, dtype, expected", [
    ([1, -2, 3], "int32", [1.0, -2.0, 3.0]),
    ([0, 1, 2], "bool", [0.0, 1.0, 1.0]),
    ([[1.5, 2.5]], "float32", [1.5, 2.5]),
    ([7], "int64", [7.0]),
])
def test_const_decodes_packed_content(ops, tf, settings, values, dtype, expected):
    op = const(ops, tf, "c", values, dtype)
    assert op.value.tolist() == expected and op.content_prepared
    assert op.shape == list(np.array(values).shape) and op.size == 2 * len(expected)


def test_const_typed_list_and_scalar(ops, tf, settings):
    tensor = tf.make_tensor_proto(2.0, dtype=tf.float32, shape=[3])
    op = ops.OpsConst("fill", {"value": tensor})
    assert op.value.tolist() == [2.0, 2.0, 2.0]
    scalar = const(ops, tf, "s", 4.0)
    assert scalar.shape == [] and scalar.size == 2 and scalar.value.tolist() == [4.0]

# the refusal of a complex64 Const: the Part's sentence whole, the type after it in TensorFlow's spelling
UNREAD = (r"its dtype is tf\.complex64, where the NPU reads tf\.float32, tf\.float16, tf\.bfloat16, tf\.float64, "
          r"tf\.int32, tf\.int16, tf\.int64 and tf\.bool constants alone")


def test_const_decoding_errors_name_the_node(ops, tf, settings):
    with pytest.raises(AssertionError, match=r'^\[ERROR\] k Const has no "value" attribute$'):
        ops.OpsConst("k", {})
    bad = tf.make_tensor_proto(np.zeros(2, np.float32))
    bad.tensor_content = b"\x00" * 7
    with pytest.raises(ValueError, match=r"^\[ERROR\] k Const tensor content of 7 bytes"):
        ops.OpsConst("k", {"value": bad})
    with pytest.raises(AssertionError, match=r"^\[ERROR\] k Const dtype is not supportted: %s$" % UNREAD):
        ops.OpsConst("k", {"value": tf.make_tensor_proto(np.zeros(2, np.complex64))})


def record_attrs(tf, tensor):
    """The attribute map of the graph records (the compiler's own) of a Const holding `tensor`."""
    from npu_compiler.platform import graphdef_rewrite_core as core
    node = tf.compat.v1.NodeDef(name="c", op="Const", attr={"value": tf.compat.v1.AttrValue(tensor=tensor)})
    return core.node_attrs(node.SerializeToString())


@pytest.mark.parametrize("make", [
    lambda tf: tf.make_tensor_proto(np.array([[1.5, -2.5, 3.0]], np.float32)),
    lambda tf: tf.make_tensor_proto(np.array([1, -2, 3], np.int32)),
    lambda tf: tf.make_tensor_proto(np.array([7, -(2 ** 40)], np.int64)),
    lambda tf: tf.make_tensor_proto(np.array([True, False]), dtype=tf.bool),
    lambda tf: tf.make_tensor_proto(2.0, dtype=tf.float32, shape=[3]),
    lambda tf: tf.make_tensor_proto(-3, dtype=tf.int32, shape=[2, 2]),
    lambda tf: tf.make_tensor_proto(-(2 ** 35), dtype=tf.int64, shape=[2]),
    lambda tf: tf.make_tensor_proto(True, dtype=tf.bool, shape=[2]),
    lambda tf: tf.make_tensor_proto(4.0),
    lambda tf: tf.make_tensor_proto(np.array([1.5, -2.25, 65504.0, 2.0 ** -24], np.float16)),
    lambda tf: tf.make_tensor_proto(np.array([1.5, -3.0, 2.0 ** 100]), dtype=tf.bfloat16),
    lambda tf: tf.make_tensor_proto(np.array([0.1, -2.5, 1e300], np.float64)),
    lambda tf: tf.make_tensor_proto(np.array([-32768, 7, 32767], np.int16)),
], ids=["float32", "int32", "int64", "bool", "float list", "int32 list", "int64 list", "bool list", "scalar", "float16",
        "bfloat16", "float64", "int16"])
def test_const_of_the_graph_records_reads_as_tensorflows_message(ops, tf, settings, make):
    # the records' map is read in the node's bytes, the message through the host: one tensor
    tensor = make(tf)
    ours, theirs = ops.OpsConst("c", record_attrs(tf, tensor)), ops.OpsConst("c", {"value": tensor})
    want = tf.make_ndarray(tensor).astype(np.float64).ravel().tolist()
    assert ours.value.tolist() == theirs.value.tolist() == want
    assert ours.shape == theirs.shape == list(tf.make_ndarray(tensor).shape)


def test_const_of_the_graph_records_refusals_name_the_node(ops, tf, settings):
    from npu_compiler.platform import graphdef_rewrite_core as core
    empty = core.node_attrs(tf.compat.v1.NodeDef(name="k", op="Const").SerializeToString())
    with pytest.raises(AssertionError, match=r'^\[ERROR\] k Const has no "value" attribute$'):
        ops.OpsConst("k", empty)
    with pytest.raises(AssertionError, match=r"^\[ERROR\] k Const dtype is not supportted: %s$" % UNREAD):
        ops.OpsConst("k", record_attrs(tf, tf.make_tensor_proto(np.zeros(2, np.complex64))))


def test_placeholder_inputs(ops, settings, monkeypatch):
    run_time = data_input(ops, "x", [1, 4])
    assert (run_time._const, run_time.value, run_time.size, run_time.is_in_type()) == (False, None, 8, True)
    assert not run_time.content_prepared
    fed = data_input(ops, "y", [2, 2], [[1, 2], [3, 4]])
    assert fed.value.tolist() == [1, 2, 3, 4] and fed._const and fed.content_prepared and not fed.is_in_type()
    with pytest.raises(AssertionError, match=r"^\[ERROR\] z input data of 3 elements does not fill its shape \[2, 2\]"):
        data_input(ops, "z", [2, 2], [1, 2, 3])
    monkeypatch.setattr(ops.Config, "NRE", True)
    nre = data_input(ops, "w", [1], [1.0])
    assert nre.hard_value.tolist() == [0x3C00]
    assert data_input(ops, "s", [], 3).size == 2


def test_identity_reads_through(ops, tf, settings):
    c = const(ops, tf, "c", [1.0, 2.0])
    inner = settle(placed(ops, ops.OpsIdentity, "i1", c))
    outer = settle(placed(ops, ops.OpsIdentity, "i2", inner))
    assert (outer.value.tolist(), outer.shape, outer.size, outer.content_prepared) == ([1.0, 2.0], [2], 4, True)
    assert np.shares_memory(outer.value, c.value)
    assert outer._size == 0 and outer._shape is not c.shape
    outer.hard_value = [9, 9]
    assert c.hard_value.tolist() == [9, 9]
    assert inner.ops_ref_self == [outer] and c.ops_ref_self == [inner]
    assert outer.gen_shape() and c.ops_ref_self == [inner]     # a second pass registers nothing twice


def test_alias_before_reading_through_answers_its_own(ops, tf, settings):
    c = const(ops, tf, "c", [1.0])
    r = placed(ops, ops.OpsReshape, "r")
    r._ref_op = c
    r._extra_attr["own"] = 1
    r._extra_attr["none"] = None
    c._extra_attr["none"] = 5
    c._extra_attr["theirs"] = 6
    assert (r.value, r.shape) == (None, None)
    assert (r.extra_attr("own"), r.extra_attr("none"), r.extra_attr("theirs")) == (1, 5, 6)
    seen = []
    r._extra_func["f"] = seen.append
    r.do_extra_func("f")
    assert seen == [[]]


@pytest.mark.parametrize("axis, expected", [(7, [2, 3, 1]), (-4, [2, 1, 3]), (-6, [1, 2, 3]), (1.0, [2, 1, 3])])
def test_expand_dims(ops, tf, settings, axis, expected):
    x = data_input(ops, "x", [2, 3])
    e = settle(placed(ops, ops.OpsExpandDims, "e", x, const(ops, tf, "a", axis)))
    assert e.shape == expected and e.size == x.size == 12 and e.ref_op is x


@pytest.mark.parametrize("requested, expected", [([-1, 4], [3, 4]), ([3, 4], [3, 4]), ([-1], [12])])
def test_reshape(ops, tf, settings, requested, expected):
    x = data_input(ops, "x", [2, 6])
    r = settle(placed(ops, ops.OpsReshape, "r", x, const(ops, tf, "s", requested, "int32")))
    assert r.shape == expected and not r.content_prepared


@pytest.mark.parametrize("requested", [[5, -1], [2, 3]])
def test_reshape_refusal(ops, tf, settings, requested):
    x = data_input(ops, "x", [2, 6])
    r = placed(ops, ops.OpsReshape, "r", x, const(ops, tf, "s", requested, "int32"))
    with pytest.raises(AssertionError, match=r"^\[ERROR\] r Reshape shape size error, in shape: \[2, 6\], reshape: %s$"
                       % str(requested).replace("[", r"\[").replace("]", r"\]")):
        r.gen_shape()
    assert r.ref_op is None


@pytest.mark.parametrize("values, dtype", [([np.nan, np.nan], "float32"), ([4.0, 1.0], "float32"), ([1, 1], "bool")])
def test_a_shape_constant_of_no_integer_type(ops, tf, settings, values, dtype):
    x = data_input(ops, "x", [2, 2])
    r = placed(ops, ops.OpsReshape, "rs", x, const(ops, tf, "s", values, dtype))
    with pytest.raises(AssertionError, match=r"^\[ERROR\] rs Reshape shape s is of type %s, not an integer type$" % dtype):
        r.gen_shape()
    assert r.shape is None and r.ref_op is None


def test_views_of_constants_carry_values(ops, tf, settings):
    c = const(ops, tf, "c", [[1.0, 2.0], [3.0, 4.0]])
    r = settle(placed(ops, ops.OpsReshape, "r", c, const(ops, tf, "s", [4], "int32")))
    assert r.value.tolist() == [1.0, 2.0, 3.0, 4.0] and r.content_prepared
    sq = settle(placed(ops, ops.OpsSqueeze, "q", const(ops, tf, "d", [[[5.0]], [[6.0]]]),
                       attrs={"squeeze_dims": [1, -1]}))
    assert sq.shape == [2] and sq.value.tolist() == [5.0, 6.0] and sq.size == 4


def test_view_takes_over_its_input_region(ops, settings):
    x = data_input(ops, "x", [2, 6])
    x.addr_para.record(128, -1, -1, 24, 0, 0)
    x.addr_para.set_cpu_type(ops.CPU_IN_ADDR)
    i = settle(placed(ops, ops.OpsIdentity, "i", x))
    i._calc_prepared_addr()
    a = i.addr_para
    assert (a.cpu_offs, a.common_offs, a.npu_offs, a.cpu_size, a.cpu_type) == (128, -1, -1, 24, ops.CPU_IN_ADDR)


def test_shape_rank_fill(ops, tf, settings):
    x = data_input(ops, "x", [2, 3, 4])
    shape = settle(placed(ops, ops.OpsShape, "shape", x))
    assert (shape.value.tolist(), shape.shape, shape.size) == ([2, 3, 4], [3], 6)
    rank = settle(placed(ops, ops.OpsRank, "rank", x))
    assert (rank.value.tolist(), rank.shape, rank.size) == ([3], [], 2)
    fill = settle(placed(ops, ops.OpsFill, "fill", const(ops, tf, "d", [2.0, 3.0]), const(ops, tf, "v", 0.5)))
    assert (fill.shape, fill.size, fill.value.tolist()) == ([2, 3], 12, [0.5] * 6)
    assert settle(placed(ops, ops.OpsFill, "f3", shape, rank)).value.tolist() == [3] * 24
    with pytest.raises(AssertionError, match=r"^\[ERROR\] bad Fill input_op 1 shape error!$"):
        placed(ops, ops.OpsFill, "bad", const(ops, tf, "d2", [2.0]), const(ops, tf, "v2", [1.0, 2.0])).gen_shape()


@pytest.mark.parametrize("start, limit, delta", [(5, 0, -2), (0, 10, 3), (3, 3, 2), (5, 3, 1), (0, 5, -1)])
def test_range_against_tensorflow(ops, tf, settings, start, limit, delta):
    r = settle(placed(ops, ops.OpsRange, "g", *(const(ops, tf, n, v) for n, v in zip("abc", (start, limit, delta)))))
    # TensorFlow refuses a range that runs away from its limit; the operator counts it empty
    expected = evaluated(tf, lambda: tf.range(start, limit, delta)) if (limit - start) * delta >= 0 else []
    assert r.value.tolist() == expected and r.shape == [len(expected)]


@pytest.mark.parametrize("start, delta", [(1.9, 1), (0, 0), (0, 0.5)])
def test_range_refuses_fractions_and_a_zero_step(ops, tf, settings, start, delta):
    r = placed(ops, ops.OpsRange, "g", const(ops, tf, "a", start), const(ops, tf, "b", 5), const(ops, tf, "c", delta))
    with pytest.raises(AssertionError, match=r"^\[ERROR\] g Range "):
        r.gen_shape()


def test_cast_evaluates_apart_from_the_default_graph(ops, tf, settings):
    c = const(ops, tf, "c", [1.8, 2.2])
    cast = settle(placed(ops, ops.OpsCast, "cast", c, attrs={"SrcT": tf.float32.as_datatype_enum,
                                                              "DstT": tf.int32.as_datatype_enum}))
    before = len(tf.compat.v1.get_default_graph().get_operations())
    cast.prepare_content()
    assert cast.value.tolist() == evaluated(tf, lambda: tf.cast([1.8, 2.2], tf.int32)) == [1, 2]
    assert len(tf.compat.v1.get_default_graph().get_operations()) == before
    x = data_input(ops, "x", [2])
    with pytest.raises(AssertionError, match=r"^\[ERROR\] late Cast of run-time data: its input 'x' is computed when "
                                             r"the model runs, not known when it compiles, and the d100 casts values "
                                             r"known while compiling alone \(its attributes SrcT tf\.float32 and DstT tf\.int32\)$"):
        settle(placed(ops, ops.OpsCast, "late", x, attrs={"SrcT": 1, "DstT": 3}))


@pytest.mark.parametrize("x, y", [([1, 2, 2, 3], [3]), ([4, 1, 4], [9]), ([2.7, -2.7], [2])])
def test_list_diff_against_tensorflow(ops, tf, settings, x, y):
    d = settle(placed(ops, ops.OpsListDiff, "d", const(ops, tf, "x", x), const(ops, tf, "y", y)))
    expected = evaluated(tf, lambda: tf.compat.v1.setdiff1d(np.trunc(x).astype(np.int32), np.array(y, np.int32))[0])
    assert d.value.tolist() == [float(v) for v in expected] and d.shape == [len(expected)]
    with pytest.raises(AssertionError, match=r"^\[BUG\] d ListDiff"):
        d._calc_common_addr(True)


def test_select_shape_and_refusals(ops, tf, settings):
    x = data_input(ops, "x", [2, 3])
    s = settle(placed(ops, ops.OpsSelect, "s", const(ops, tf, "c", [1.0]), x, const(ops, tf, "y", [[0.0] * 3] * 2)))
    assert s.shape == [2, 3] and s.size == 12 and s.value is None and not s.resident_mem
    bad = placed(ops, ops.OpsSelect, "b", const(ops, tf, "c2", [[1.0]]), x, x)
    with pytest.raises(AssertionError, match=r"^\[ERROR\] b Select: its condition 'c2' of shape \[1, 1\] is neither of "
                                             r"one element nor of its operands' shape \[2, 3\]: the d100 copies one "
                                             r"operand whole by a condition of one element \(on the MCU\) or selects "
                                             r"element by element by a condition of the operands' shape, and selects "
                                             r"no rows$"):
        bad.gen_shape()
    # a scalar condition chooses an operand whole, as one of shape [1] does
    whole = settle(placed(ops, ops.OpsSelect, "w", const(ops, tf, "c3", 1.0), x, x))
    assert whole.shape == [2, 3] and not whole.need_expand


def test_input_counts(ops, capsys):
    counts = {ops.OpsShape: 1, ops.OpsRank: 1, ops.OpsFill: 2, ops.OpsRange: 3, ops.OpsReshape: 2, ops.OpsExpandDims: 2,
              ops.OpsSqueeze: 1, ops.OpsCast: 1, ops.OpsListDiff: 2, ops.OpsSelect: 3, ops.OpsPlaceholder: 0}
    assert {cls: cls("n", {}).input_num for cls in counts} == counts


def test_const_reads_a_content_held_in_the_store_as_a_view(ops, tf, settings):
    from npu_compiler.platform import graphdef_rewrite_core as core
    values = np.linspace(-2, 2, 512, dtype=np.float32)
    tensor = tf.make_tensor_proto(values)
    handle = core.hold_content(values)
    tensor.tensor_content = handle
    op = ops.OpsConst("held", {"value": tensor})
    held = core.content_view(handle)
    assert core.drop_content(handle)
    assert op.value.tolist() == values.astype(np.float64).tolist()
    assert np.shares_memory(np.asarray(op.value), held)
