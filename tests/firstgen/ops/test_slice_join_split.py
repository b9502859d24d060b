"""The slicing, joining and splitting operators: their shapes and compile-time values
against TensorFlow's, the views they make of their data, and the commands they write,
decoded from the native library's image and run on the emulator."""
import re

import numpy as np
import pytest

from op_builders import const, data_input, placed, settle, tf_value


@pytest.fixture
def settings(settings, monkeypatch):
    monkeypatch.setattr(settings, "SPACE_OPTIMIZATION", 0, raising=False)
    return settings


@pytest.fixture
def tf():
    import tensorflow as module
    return module



def strided(ops, tf, data, begin, end, strides, **masks):
    attrs = {k: masks.get(k, 0) for k in ("begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask",
                                           "shrink_axis_mask")}
    vectors = [const(ops, tf, n, v, "int32") for n, v in (("b", begin), ("e", end), ("s", strides))]
    return placed(ops, ops.OpsStridedSlice, "ss", data, *vectors, attrs=attrs)


def placed_at(op, cpu_type, offset):
    op.addr_para.set_cpu_type(cpu_type)
    op.addr_para.record(offset, -1, -1, op.size, 0, 0)
    return op


def record_of(op):
    a = op.addr_para
    return a.cpu_type, a.cpu_offs, a.common_offs, a.npu_offs, a.cpu_size, a.common_size


@pytest.mark.parametrize("shape, begin, end, strides, masks, out, b, e, s", [
    ([6], [5], [-8], [-2], {}, [3], [5], [-1], [-2]),
    ([5], [-1], [0], [1], {"shrink_axis_mask": 1}, [], [4], [5], [1]),
    ([2, 3, 5], [0], [1], [1], {"shrink_axis_mask": 1}, [3, 5], [0, 0, 0], [1, 3, 5], [1, 1, 1]),
])
def test_strided_slice_shape_on_run_time_data(ops, tf, settings, shape, begin, end, strides, masks, out, b, e, s):
    op = settle(strided(ops, tf, data_input(ops, "x", shape), begin, end, strides, **masks))
    assert (op.shape, op._begin, op._end, op._step) == (out, b, e, s)
    assert op.size == 2 * int(np.prod(out)) and not op.content_prepared


@pytest.mark.parametrize("begin, end, strides, masks", [
    ([0, 1], [2, 3], [1, 1], {}),
    ([1, 0], [2, 3], [1, 1], {"shrink_axis_mask": 1}),
    ([1, 2], [2, 3], [1, 1], {"shrink_axis_mask": 3}),
    ([0, 2], [2, 0], [1, -1], {"end_mask": 2}),
    ([1, 0], [1, 3], [1, 2], {"begin_mask": 1}),
])
def test_strided_slice_value_is_tensorflows(ops, tf, settings, begin, end, strides, masks):
    data = np.array([[1, 2, 3], [4, 5, 6]], np.float32)
    op = settle(strided(ops, tf, const(ops, tf, "x", data), begin, end, strides, **masks))
    want = tf_value(tf, lambda: tf.strided_slice(data, begin, end, strides, **masks))
    assert op.value.tolist() == want.ravel().tolist() and op.shape == list(want.shape)


@pytest.mark.parametrize("shape, begin, end, strides, masks", [
    ([4], [7], [9], [1], {}),                                            # TensorFlow's slice is empty
    ([2, 3, 4], [0, 1], [0, 2], [1, 1], {"ellipsis_mask": 1, "shrink_axis_mask": 2}),
])
@pytest.mark.parametrize("known", [True, False], ids=["known", "run_time"])
def test_a_slice_tensorflow_shapes_otherwise_is_refused(ops, tf, settings, shape, begin, end, strides, masks, known):
    data = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    x = const(ops, tf, "x", data) if known else data_input(ops, "x", shape)
    op = strided(ops, tf, x, begin, end, strides, **masks)
    want = list(tf_value(tf, lambda: tf.strided_slice(data, begin, end, strides, **masks)).shape)
    with pytest.raises(AssertionError, match=r"^\[ERROR\] ss StridedSlice selects shape \[[\d, ]*\] by its own mask "
                                             r"rules, TensorFlow's shape %s: " % re.escape(str(want))):
        op.gen_shape()
    assert op.shape is None and not op.content_prepared


def test_strided_slice_refusals(ops, tf, settings, capsys):
    x = data_input(ops, "x", [4])
    with pytest.raises(AssertionError, match=r"^\[ERROR\] ss StridedSlice stride 0 is not allowed$"):
        strided(ops, tf, x, [0], [4], [0]).gen_shape()
    with pytest.raises(AssertionError, match="StridedSlic ellipsis_mask and new_axis_mask can not be set"):
        strided(ops, tf, x, [0], [4], [1], ellipsis_mask=1, new_axis_mask=2)
    op = placed(ops, ops.OpsStridedSlice, "m", x, const(ops, tf, "b", [0]), const(ops, tf, "e", [4]),
                const(ops, tf, "s", [1]), attrs={"begin_mask": 1, "end_mask": 0})
    assert capsys.readouterr().out == ""
    assert (op._begin_mask, op._shrink_axis_mask) == (1, 0)
    with pytest.raises(AssertionError, match=r"^\[ERROR\] m StridedSlice attributes begin_mask, end_mask, "
                                             r"ellipsis_mask, new_axis_mask and shrink_axis_mask could not be read: "
                                             r"KeyError: 'ellipsis_mask'$"):
        op.gen_shape()
    run_time_end = data_input(ops, "e", [1])
    op = placed(ops, ops.OpsStridedSlice, "r", x, const(ops, tf, "b", [0]), run_time_end, const(ops, tf, "s", [1]),
                attrs={})
    with pytest.raises(AssertionError, match=r"^\[ERROR\] r StridedSlice input op1 - op3 must be prepared!: its begin 'b', end "
                                             r"'e' or strides 's' is computed when the model runs, not known when it "
                                             r"compiles$"):
        op.gen_shape()


@pytest.mark.parametrize("begin, size", [([1, 0, 0], [1, 1, 3]), ([1, 0, 0], [2, 1, 3]), ([-2, 0, 1], [-1, -1, 1])])
def test_slice_value_is_tensorflows(ops, tf, settings, begin, size):
    data = np.array([[[1, 1, 1], [2, 2, 2]], [[3, 3, 3], [4, 4, 4]], [[5, 5, 5], [6, 6, 6]]], np.float32)
    op = settle(placed(ops, ops.OpsSlice, "sl", const(ops, tf, "x", data), const(ops, tf, "b", begin, "int32"),
                       const(ops, tf, "n", size, "int32")))
    want = tf_value(tf, lambda: tf.slice(data, [b % 3 if b < 0 else b for b in begin], size))
    assert op.value.tolist() == want.ravel().tolist() and op.shape == list(want.shape)


@pytest.mark.parametrize("begin, size", [([0, 2], [1, 2]), ([-3, 0], [1, 1]), ([0, 0], [1, -2])])
def test_a_slice_outside_its_data_is_refused(ops, tf, settings, begin, size):
    op = placed(ops, ops.OpsSlice, "sl", data_input(ops, "x", [2, 3]), const(ops, tf, "b", begin, "int32"),
                const(ops, tf, "n", size, "int32"))
    with pytest.raises(AssertionError, match=r"^\[ERROR\] sl Slice begin .* reach outside its data \[2, 3\]$"):
        op.gen_shape()


def run_time_slice(ops, tf, shape, begin, size):
    x = placed_at(data_input(ops, "x", shape), ops.CPU_IN_ADDR, 40)
    op = settle(placed(ops, ops.OpsSlice, "sl", x, const(ops, tf, "b", begin, "int32"),
                       const(ops, tf, "n", size, "int32")))
    op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    return x, op


@pytest.mark.parametrize("shape, begin, size, offset", [([2, 4, 3], [1, 1, 0], [1, 2, 3], 15), ([4, 3], [2, 1], [1, 1], 7),
                                                         ([4, 3], [0, 0], [4, 3], 0)])
def test_a_slice_of_one_block_is_a_view(ops, tf, settings, native_image, shape, begin, size, offset):
    x, op = run_time_slice(ops, tf, shape, begin, size)
    op._calc_common_addr(0)
    assert record_of(op) == (ops.CPU_IN_ADDR, 40 + 2 * offset, -1, -1, op.size, 0)
    assert native_image.flush()[0] == []


def test_the_view_offset_counts_float_size_bytes(ops, tf, settings, native_image, monkeypatch):
    monkeypatch.setattr(ops.Config, "FLOAT_SIZE", 4)
    _, op = run_time_slice(ops, tf, [2, 4, 3], [1, 1, 0], [1, 2, 3])
    op._calc_common_addr(0)
    assert op.addr_para.cpu_offs == 40 + 60


def test_slice_forms_mcu_and_native(ops, tf, settings, native_image, Emulator, monkeypatch):
    # a strided slice of [4, 6]: the MCU form with SPACE_OPTIMIZATION 1, native slice commands without
    x = placed_at(data_input(ops, "x", [4, 6]), ops.CPU_IN_ADDR, 0)
    mcu = settle(strided(ops, tf, x, [0, 1], [4, 5], [2, 2]))
    mcu.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    monkeypatch.setattr(ops.Config, "SPACE_OPTIMIZATION", 1)
    mcu._calc_common_addr(0)
    assert list(mcu._priv_attr) == [4, 6, 2, 2, 0, 1, 4, 5, 2, 2] and mcu.need_fw
    monkeypatch.setattr(ops.Config, "SPACE_OPTIMIZATION", 0)
    native = settle(strided(ops, tf, x, [0, 1], [4, 5], [2, 2]))
    native.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    native._calc_common_addr(1)
    assert list(native._priv_attr) == [] and native.addr_para.npu_offs == mcu.addr_para.npu_offs + 16
    commands, _, _, _ = native_image.flush()
    assert [c["kind"] for c in commands] == ["MCU", "SLICE"]
    f = commands[1]["fields"]
    assert (f["input"]["shape"], f["output"]["shape"], f["begin"], f["end"], f["step"]) == (
        [4, 6], [2, 2], [0, 1], [4, 5], [2, 2])
    data = np.arange(24, dtype=np.float32).reshape(4, 6)
    emulator = Emulator({ops.CPU_IN_ADDR: 64, ops.CPU_COMMON_ADDR: 64})
    emulator.load(ops.CPU_IN_ADDR, 0, data)
    emulator.run(commands[1:])
    got = emulator.read(ops.CPU_COMMON_ADDR, native.addr_para.cpu_offs, 4)
    assert got.tolist() == tf_value(tf, lambda: tf.strided_slice(data, [0, 1], [4, 5], [2, 2])).ravel().tolist()


def test_a_reversal_takes_the_mcu_form(ops, tf, settings, native_image):
    x = placed_at(data_input(ops, "x", [4]), ops.CPU_IN_ADDR, 0)
    op = settle(strided(ops, tf, x, [0], [0], [-1], begin_mask=1, end_mask=1))
    op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    op._calc_common_addr(0)
    op.write_op_info()
    _, records, _, _ = native_image.flush()
    assert records[-1]["attr"] == [4, 4, 3, 4294967295, 4294967295]


def test_a_model_output_slice_is_no_view(ops, tf, settings, native_image):
    _, op = run_time_slice(ops, tf, [4, 3], [1, 0], [2, 3])
    op.addr_para.set_cpu_type(ops.CPU_OUT_ADDR)
    op._calc_common_addr(0)
    commands, _, _, _ = native_image.flush()
    assert [c["kind"] for c in commands] == ["SLICE"] and commands[0]["fields"]["output"]["addr_type"] == ops.CPU_OUT_ADDR


def concat(ops, tf, cls, data, axis):
    axis_op = const(ops, tf, "axis", [axis], "int32")
    inputs = [axis_op] + data if cls == "OpsConcat" else data + [axis_op]
    return placed(ops, getattr(ops, cls), "cat", *inputs)


@pytest.mark.parametrize("cls", ["OpsConcat", "OpsConcatV2"])
def test_concat_values_and_shapes_are_tensorflows(ops, tf, settings, cls):
    a, b = np.arange(8, dtype=np.float32).reshape(2, 4, 1), -np.arange(4, dtype=np.float32).reshape(2, 2, 1)
    op = settle(concat(ops, tf, cls, [const(ops, tf, "a", a), const(ops, tf, "b", b)], -2))
    want = tf_value(tf, lambda: tf.concat([a, b], -2))
    assert op.value.tolist() == want.ravel().tolist() and op.shape == list(want.shape) and op._axis == 1
    assert op.type == cls[3:]


def test_concat_general_form_emulated(ops, tf, settings, native_image, Emulator):
    a = placed_at(data_input(ops, "a", [2, 3, 4]), ops.CPU_IN_ADDR, 0)
    b = placed_at(data_input(ops, "b", [2, 5, 4]), ops.CPU_IN_ADDR, 48)
    op = settle(concat(ops, tf, "OpsConcatV2", [a, b], 1))
    op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    op._calc_common_addr(0)
    commands, _, _, _ = native_image.flush()
    bands = [(c["fields"]["source"]["row"], c["fields"]["source"]["col"], c["fields"]["col"], c["append"])
             for c in commands]
    assert bands == [(2, 12, 0, 0), (2, 20, 12, 1)]
    assert {(c["fields"]["destination"]["row"], c["fields"]["destination"]["col"]) for c in commands} == {(2, 32)}
    x, y = np.random.RandomState(0).randn(2, 3, 4), np.random.RandomState(1).randn(2, 5, 4)
    emulator = Emulator({ops.CPU_IN_ADDR: 64, ops.CPU_COMMON_ADDR: 128})
    emulator.load(ops.CPU_IN_ADDR, 0, x)
    emulator.load(ops.CPU_IN_ADDR, 48, y)
    emulator.run(commands)
    got = emulator.read(ops.CPU_COMMON_ADDR, op.addr_para.cpu_offs, 64)
    want = tf_value(tf, lambda: tf.concat([x.astype(np.float16), y.astype(np.float16)], 1)).astype(np.float32)
    assert got.tolist() == want.ravel().tolist()


def test_concat_on_a_last_axis_of_one_is_a_transpose(ops, tf, settings, native_image):
    inputs = [placed_at(data_input(ops, n, [4, 1]), ops.CPU_IN_ADDR, 8 * i) for i, n in enumerate("abc")]
    op = settle(concat(ops, tf, "OpsConcatV2", inputs, -1))
    assert (op.type, op.type_id, op.device, op.shape, op._axis_last_optimize) == ("Transpose", 10016, "cpu", [4, 3], True)
    op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    op._calc_common_addr(0)
    common = op.addr_para.common_offs
    assert list(op._priv_attr) == [1, 0, 3, 4, common] and op.need_fw
    assert (op.addr_para.common_size, op.addr_para.cpu_offs) == (op.size, common + op.size)
    commands, _, _, _ = native_image.flush()
    assert [c["kind"] for c in commands] == ["VECTOR_COPY"] * 3 + ["MCU"]
    assert [c["fields"]["destination"]["offset"] for c in commands[:3]] == [common + 8 * i for i in range(3)]


def test_concat_refusals(ops, tf, settings):
    a, b = data_input(ops, "a", [2, 3, 5]), data_input(ops, "b", [3, 3, 5])
    with pytest.raises(AssertionError, match=r"^\[ERROR\] Concat cat shape error, axis: 1, data shape \[2, 3, 5\]! Its inputs \(.*\) must have "
                                             r"one rank and agree in every dimension but axis 1\.$"):
        concat(ops, tf, "OpsConcatV2", [a, b], 1).gen_shape()
    lone = placed(ops, ops.OpsConcatV2, "cat", a)
    with pytest.raises(AssertionError, match=r"^\[ERROR\] cat ConcatV2 input_ops error: 1 input \(a\), where ConcatV2 reads at least "
                                             r"2 inputs$"):
        lone.gen_shape()
    with pytest.raises(AssertionError, match=r"^\[ERROR\] cat ConcatV2 input op\[-1\] must be prepared: its axis 'b' is computed when "
                       r"the model runs, not known when it compiles$"):
        placed(ops, ops.OpsConcatV2, "cat", a, b).gen_shape()


@pytest.mark.parametrize("axis, shape", [(-1, [4, 5, 2]), (-3, [2, 4, 5]), (1, [4, 2, 5])])
def test_pack_shapes_and_values_are_tensorflows(ops, tf, settings, axis, shape):
    a, b = np.arange(20, dtype=np.float32).reshape(4, 5), np.ones((4, 5), np.float32)
    op = settle(placed(ops, ops.OpsPack, "p", const(ops, tf, "a", a), const(ops, tf, "b", b), attrs={"axis": axis}))
    want = tf_value(tf, lambda: tf.stack([a, b], axis))
    assert op.shape == shape == list(want.shape) and op.value.tolist() == want.ravel().tolist()
    assert list(op._priv_attr) == [axis]


def test_pack_input_count(ops, settings):
    inputs = [data_input(ops, "x%d" % i, [2]) for i in range(9)]
    with pytest.raises(AssertionError, match=r"^\[ERROR\] p OpsPack input_ops num 9 error!$"):
        placed(ops, ops.OpsPack, "p", *inputs, attrs={"axis": 0}).gen_shape()


def test_unpack_value_views_and_mcu_form(ops, tf, settings, native_image):
    data = np.arange(6, dtype=np.float32).reshape(2, 3)
    known = settle(placed(ops, ops.OpsUnpack, "u", const(ops, tf, "c", data), attrs={"axis": 1, "num": 3}))
    assert known.value.tolist() == [0, 3, 1, 4, 2, 5] and known.shape == [3, 2]
    port = settle(placed(ops, known.vx_expand_factory, "u:2", known))
    assert (port._aux, port.shape, port.value.tolist()) == (2, [2], [2, 5])
    want = [t.tolist() for t in tf_value(tf, lambda: tf.unstack(data, 3, 1))]
    assert want[2] == port.value.tolist()

    x = placed_at(data_input(ops, "x", [2, 3]), ops.CPU_IN_ADDR, 16)
    mcu = settle(placed(ops, ops.OpsUnpack, "v", x, attrs={"axis": 1, "num": 3}))
    mcu.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    mcu._calc_common_addr(0)
    assert list(mcu._priv_attr) == [1, 3] and not mcu._optimize and mcu.device == "cpu"
    view = settle(placed(ops, ops.OpsUnpack, "w", x, attrs={"axis": 0, "num": 2}))
    view._calc_common_addr(0)
    assert view._optimize and view.device == "npu" and view.ref_op is x
    second = settle(placed(ops, ops.OpsUnpack_1, "w:1", view))
    second._calc_common_addr(0)
    assert record_of(second) == (ops.CPU_IN_ADDR, 16 + 6, -1, -1, 6, 0)
    commands, _, _, _ = native_image.flush()
    assert [c["kind"] for c in commands] == ["MCU"]


def test_split_views_and_values(ops, tf, settings, native_image):
    x = placed_at(data_input(ops, "x", [1, 6, 4]), ops.CPU_IN_ADDR, 8)
    split = settle(placed(ops, ops.OpsSplit, "sp", const(ops, tf, "a", 1, "int32"), x, attrs={"num_split": 3}))
    assert (split.shape, split._optimize, split.device, split.ref_op) == ([3, 1, 2, 4], True, "npu", x)
    port = settle(placed(ops, split.vx_expand_factory, "sp:2", split))
    split._calc_common_addr(0)
    port._calc_common_addr(0)
    assert (port.shape, record_of(port)) == ([1, 2, 4], (ops.CPU_IN_ADDR, 8 + 16 * 2, -1, -1, 16, 0))
    assert native_image.flush()[0] == []

    data = np.arange(24, dtype=np.float32).reshape(2, 6, 2)
    known = settle(placed(ops, ops.OpsSplit, "k", const(ops, tf, "a2", -2, "int32"), const(ops, tf, "d", data),
                          attrs={"num_split": 2}))
    parts = tf_value(tf, lambda: tf.split(data, 2, -2))
    assert known.value.tolist() == np.concatenate([p.ravel() for p in parts]).tolist() and not known._optimize
    one = settle(placed(ops, ops.OpsSplit_1, "k:1", known))
    assert one.value.tolist() == parts[1].ravel().tolist() and one.shape == list(parts[1].shape)


def test_split_refuses_a_count_that_does_not_divide(ops, tf, settings):
    op = placed(ops, ops.OpsSplit, "sp", const(ops, tf, "a", 0, "int32"), data_input(ops, "x", [7]),
                attrs={"num_split": 2})
    with pytest.raises(AssertionError, match=r"^\[ERROR\] sp Split num_split 2 does not divide dimension 7 of axis 0$"):
        op.gen_shape()
