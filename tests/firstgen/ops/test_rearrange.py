"""The data-rearranging operators: Transpose, Tile, ReverseV2, Gather and the space-batch
operators. Shapes and compile-time values against TensorFlow's; the forms their commands
take, decoded from the native library's image and run on the emulator."""
import numpy as np
import pytest

from op_builders import const, data_input, placed, settle, tf_value


@pytest.fixture
def tf():
    import tensorflow as module
    return module



def placed_at(op, cpu_type, offset):
    op.addr_para.set_cpu_type(cpu_type)
    op.addr_para.record(offset, -1, -1, op.size, 0, 0)
    return op


def emulated(ops, Emulator, commands, data, out_offset, count):
    emulator = Emulator({ops.CPU_IN_ADDR: 512, ops.CPU_COMMON_ADDR: 512})
    emulator.load(ops.CPU_IN_ADDR, 0, data)
    emulator.run(commands)
    return emulator.read(ops.CPU_COMMON_ADDR, out_offset, count)


def transpose(ops, tf, data, perm):
    op = settle(placed(ops, ops.OpsTranspose, "t", data, const(ops, tf, "perm", perm, "int32")))
    op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    return op


@pytest.mark.parametrize("shape, perm, copies, length", [([2, 3, 8], [1, 0, 2], 6, 8), ([2, 3, 4, 5], [2, 0, 1, 3], 24, 5),
                                                         ([3, 4, 5], [1, 0, 2], 12, 5)])
def test_transpose_by_chunk_copies_is_tensorflows(ops, tf, settings, native_image, Emulator, shape, perm, copies, length):
    x = placed_at(data_input(ops, "x", shape), ops.CPU_IN_ADDR, 0)
    op = transpose(ops, tf, x, perm)
    op._calc_common_addr(0)
    assert op.device == "npu" and list(op._priv_attr) == []
    commands, _, _, _ = native_image.flush()
    assert [c["kind"] for c in commands] == ["MATRIX_COPY"] * copies
    assert {c["fields"]["source"]["col"] for c in commands} == {length}
    assert [c["append"] for c in commands[:2]] == [0, 1]
    data = np.random.RandomState(3).randn(*shape).astype(np.float16)
    got = emulated(ops, Emulator, commands, data, op.addr_para.cpu_offs, data.size)
    assert got.tolist() == tf_value(tf, lambda: tf.transpose(data, perm)).astype(np.float32).ravel().tolist()


def test_the_first_transpose_copies_move_as_listed(ops, tf, settings, native_image):
    x = placed_at(data_input(ops, "x", [2, 3, 8]), ops.CPU_IN_ADDR, 0)
    op = transpose(ops, tf, x, [1, 0, 2])
    op._calc_common_addr(1)
    commands, _, _, _ = native_image.flush()
    base = op.addr_para.cpu_offs
    moves = [(c["fields"]["source"]["offset"] // 2, (c["fields"]["destination"]["offset"] - base) // 2)
             for c in commands]
    assert moves == [(0, 0), (8, 16), (16, 32), (24, 8), (32, 24), (40, 40)]


@pytest.mark.parametrize("shape, perm, attrs", [([20, 30, 2], [1, 0, 2], [0, 0, 0, 0]), ([3, 4, 5], [2, 1, 0], [0, 0, 0, 0]),
                                                ([2, 3, 4, 5, 6], [1, 3, 0, 2, 4], [0, 0, 0, 0]),
                                                ([1, 5, 6], [0, 2, 1], [1, 1, 5, 6])])
def test_transpose_mcu_forms(ops, tf, settings, native_image, shape, perm, attrs):
    op = transpose(ops, tf, placed_at(data_input(ops, "x", shape), ops.CPU_IN_ADDR, 0), perm)
    op._calc_common_addr(0)
    assert list(op._priv_attr) == attrs and op.device == "cpu" and op.need_fw
    commands, _, _, _ = native_image.flush()
    assert [c["kind"] for c in commands] == ["MCU"]


def test_transpose_of_axes_of_one_is_a_view_unless_an_output(ops, tf, settings, native_image):
    x = placed_at(data_input(ops, "x", [4, 1, 7]), ops.CPU_IN_ADDR, 64)
    op = transpose(ops, tf, x, [0, 2, 1])
    op._calc_common_addr(0)
    a = op.addr_para
    assert op.device == "ignore" and (a.cpu_type, a.cpu_offs, a.npu_offs, a.cpu_size) == (ops.CPU_IN_ADDR, 64, -1, 56)
    out = transpose(ops, tf, x, [0, 2, 1])
    out.io_type = "out"
    out.addr_para.set_cpu_type(ops.CPU_OUT_ADDR)
    out._calc_common_addr(0)
    assert list(out._priv_attr) == [1, 4, 1, 7]
    same = transpose(ops, tf, x, [0, 1, 2])
    same.io_type = "out"
    same.addr_para.set_cpu_type(ops.CPU_OUT_ADDR)
    same._calc_common_addr(0)
    commands, _, _, _ = native_image.flush()
    assert [c["kind"] for c in commands] == ["MCU", "MATRIX_COPY"]
    assert commands[1]["fields"]["source"]["col"] == 28


def test_transpose_values_and_refusals(ops, tf, settings):
    data = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
    op = transpose(ops, tf, const(ops, tf, "x", data), [2.0, 0.0, 1.0])
    assert op.shape == [4, 2, 3] and op.value.tolist() == np.transpose(data, [2, 0, 1]).ravel().tolist()
    with pytest.raises(AssertionError, match=r"^\[ERROR\] t Transpose input op1 must be prepared!: its permutation 'p' holds 3 "
                                             r"entries for data of rank 2$"):
        placed(ops, ops.OpsTranspose, "t", data_input(ops, "y", [2, 3]), const(ops, tf, "p", [1, 0, 2])).gen_shape()


def tile(ops, tf, data, multiples):
    op = settle(placed(ops, ops.OpsTile, "tile", data, const(ops, tf, "m", multiples, "int32")))
    op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    return op


def test_tile_copies_emulated(ops, tf, settings, native_image, Emulator):
    x = placed_at(data_input(ops, "x", [2, 3]), ops.CPU_IN_ADDR, 0)
    op = tile(ops, tf, x, [1, 2])
    assert op.shape == [2, 6] and op.device == "npu"
    op._calc_common_addr(0)
    commands, _, _, _ = native_image.flush()
    base = op.addr_para.cpu_offs
    assert [(c["fields"]["source"]["offset"] // 2, (c["fields"]["destination"]["offset"] - base) // 2,
             c["fields"]["source"]["length"]) for c in commands] == [(0, 0, 3), (0, 3, 3), (3, 6, 3), (3, 9, 3)]
    data = np.arange(6, dtype=np.float32).reshape(2, 3)
    got = emulated(ops, Emulator, commands, data, base, 12)
    assert got.tolist() == tf_value(tf, lambda: tf.tile(data, [1, 2])).ravel().tolist()


def test_a_run_time_tile_of_no_axis_is_its_input(ops, tf, settings, native_image):
    x = placed_at(data_input(ops, "x", [2, 5]), ops.CPU_IN_ADDR, 8)
    op = tile(ops, tf, x, [1, 1])
    # its readers settle: the Tile shows its input's shape
    assert op.device == "ignore" and op.shape == [2, 5] and op.size == 20
    reader = placed(ops, ops.OpsReverseV2, "r", op, const(ops, tf, "a", [0], "int32"))
    assert reader.gen_shape() and reader.shape == [2, 5]
    op._calc_common_addr(0)
    assert (op.addr_para.cpu_type, op.addr_para.cpu_offs, op.addr_para.cpu_size) == (ops.CPU_IN_ADDR, 8, 20)
    assert native_image.flush()[0] == []


def test_tile_values_and_refusals(ops, tf, settings):
    data = np.array([[1, 2], [3, 4]], np.float32)
    for multiples in ([2, 1], [1, 2], [2, 2]):
        op = tile(ops, tf, const(ops, tf, "c", data), multiples)
        assert op.value.tolist() == tf_value(tf, lambda: tf.tile(data, multiples)).ravel().tolist()
    with pytest.raises(AssertionError, match=r"^\[ERROR\] tile Tile only supports one dim tiling$"):
        tile(ops, tf, data_input(ops, "x", [2, 5]), [2, 3])
    with pytest.raises(AssertionError, match=r"^\[ERROR\] tile shape of Tile input\[1\] error!: its multiples 'm' of shape \[1\] "
                                             r"for data of shape \[2, 5, 1\], where Tile takes one multiple per axis of "
                                             r"its data$"):
        tile(ops, tf, data_input(ops, "y", [2, 5, 1]), [4])


def test_reverse_value_and_command(ops, tf, settings, native_image):
    data = np.arange(6, dtype=np.float32).reshape(2, 3)
    for axis in (0, 1):
        op = settle(placed(ops, ops.OpsReverseV2, "r", const(ops, tf, "c", data), const(ops, tf, "a", [axis], "int32")))
        assert op.value.tolist() == tf_value(tf, lambda: tf.reverse(data, [axis])).ravel().tolist()
    run = settle(placed(ops, ops.OpsReverseV2, "r", data_input(ops, "x", [2, 3]), const(ops, tf, "a", [1], "int32")))
    run.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    run._calc_common_addr(0)
    assert [c["kind"] for c in native_image.flush()[0]] == ["MCU"]
    with pytest.raises(AssertionError, match="the shape num of ReverseV2 axis larger than 1 is not supported"):
        placed(ops, ops.OpsReverseV2, "r2", data_input(ops, "y", [2, 3]), const(ops, tf, "a2", [0, 1])).gen_shape()


def gather(ops, tf, params, indices, cls="OpsGather"):
    inputs = [params, indices] + ([const(ops, tf, "axis", 0, "int32")] if cls == "OpsGatherV2" else [])
    op = settle(placed(ops, getattr(ops, cls), "g", *inputs))
    op.addr_para.set_cpu_type(ops.CPU_COMMON_ADDR)
    return op


def test_gather_copies(ops, tf, settings, native_image, Emulator, monkeypatch):
    monkeypatch.setattr(ops.Config, "FLOAT_SIZE", 4)
    params = placed_at(data_input(ops, "p", [5, 3]), ops.CPU_IN_ADDR, 100)
    op = gather(ops, tf, params, const(ops, tf, "i", [4.0, 0.0, 4.0]))
    op._calc_common_addr(0)
    commands, _, _, _ = native_image.flush()
    assert [c["fields"]["source"]["offset"] for c in commands] == [148, 100, 148]
    assert [c["fields"]["destination"]["offset"] - op.addr_para.cpu_offs for c in commands] == [0, 12, 24]
    assert op.addr_para.cpu_size == 36


@pytest.mark.parametrize("cls", ["OpsGather", "OpsGatherV2"])
def test_gather_emulated_and_values(ops, tf, settings, native_image, Emulator, cls):
    params = placed_at(data_input(ops, "p", [5, 3]), ops.CPU_IN_ADDR, 0)
    op = gather(ops, tf, params, const(ops, tf, "i", [[3, 1], [1, 0]], "int32"), cls)
    assert op.shape == [2, 2, 3]
    op._calc_common_addr(0)
    data = np.arange(15, dtype=np.float32).reshape(5, 3)
    got = emulated(ops, Emulator, native_image.flush()[0], data, op.addr_para.cpu_offs, 12)
    want = tf_value(tf, lambda: tf.gather(data, [[3, 1], [1, 0]]))
    assert got.tolist() == want.ravel().tolist()
    known = gather(ops, tf, const(ops, tf, "c", data), const(ops, tf, "j", [2.0, 0.0]), cls)
    assert known.value.tolist() == tf_value(tf, lambda: tf.gather(data, [2, 0])).ravel().tolist()


def test_gather_refusals(ops, tf, settings, native_image, monkeypatch):
    params = data_input(ops, "p", [5, 3])
    with pytest.raises(AssertionError, match=r"^\[ERROR\] g Gather index 5 is outside the 5 slices"):
        gather(ops, tf, params, const(ops, tf, "i", [0, 5], "int32"))
    empty = gather(ops, tf, placed_at(data_input(ops, "q", [5, 3]), ops.CPU_IN_ADDR, 0),
                   const(ops, tf, "e", np.zeros([0], np.int32), "int32"))
    with pytest.raises(AssertionError, match=r"^\[BUG\] Gather g error$"):
        empty._calc_common_addr(0)
    monkeypatch.setattr(ops.Config, "NPU_UNIT", "NPU32")
    with pytest.raises(AssertionError, match=r"^\[ERROR\] g the indices of Gather must be prepared in NPU32$"):
        gather(ops, tf, params, data_input(ops, "r", [2]))
    monkeypatch.setattr(ops.Config, "NPU_UNIT", "NPU64")
    assert gather(ops, tf, params, data_input(ops, "s", [2])).device == "cpu"
    v2 = placed(ops, ops.OpsGatherV2, "g", params, const(ops, tf, "k", [1], "int32"), const(ops, tf, "a", 1, "int32"))
    with pytest.raises(AssertionError, match=r"^\[ERROR\] g GatherV2 axis error, only support axis 0!: its axis is 1, where d100 gathers along axis 0 alone$"):
        v2.gen_shape()


@pytest.mark.parametrize("cls, shape, block, amounts, out", [
    ("OpsSpaceToBatchND", [1, 10, 10, 3], [2, 2], [[2, 2], [2, 2]], [4, 7, 7, 3]),
    ("OpsBatchToSpaceND", [4, 7, 7, 3], [2, 2], [[2, 2], [2, 2]], [1, 10, 10, 3]),
])
def test_space_batch_shapes_and_refusals(ops, tf, settings, cls, shape, block, amounts, out):
    type_ = cls[3:]
    op = placed(ops, getattr(ops, cls), "sb", data_input(ops, "x", shape), const(ops, tf, "b", block, "int32"),
                const(ops, tf, "a", amounts, "int32"))
    assert op.gen_shape() and op.shape == out
    op.prepare_content()
    with pytest.raises(AssertionError, match=r"^\[ERROR\] sb %s calculation is not supported\. A constant's space-to-batch is "
                                             r"computed by no step of the first generation\.$" % type_):
        op._calc_common_addr(0)
    wrong = placed(ops, getattr(ops, cls), "sb", data_input(ops, "y", shape), const(ops, tf, "b2", block, "int32"),
                   const(ops, tf, "a2", [2, 2, 2, 2], "int32"))
    with pytest.raises(AssertionError, match=r"^\[ERROR\] sb %s block_shape op or .* op shape error!$" % type_):
        wrong.gen_shape()
