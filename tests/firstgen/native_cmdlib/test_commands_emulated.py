"""Calls through the binding, decoded from the image and run on the numpy emulator:
each case's result equals numpy's (torch's for convolutions and pooling)."""
import ctypes

import numpy as np
import pytest
import torch


IN, COMMON, OUT, NPU = 3, 1, 4, 2
C = object()  # where a call takes the writer's content


class Writer:
    """Places one operator's calls as the operators do: the first with its append
    flag, every later one at the offset advanced by the sizes so far, with append 1."""

    def __init__(self, image, offset=0, append=0):
        self.image, self.offset, self.append, self.size, self.calls = image, offset, append, 0, 0
        self.keep = []

    def emit(self, fn, *args):
        content = self.image.content(self.offset + self.size, self.append if self.calls == 0 else 1)
        result = fn(*[ctypes.byref(content) if a is C else a for a in args])
        assert result > 0, "%s answered %d" % (fn.binding, result)
        self.size += result
        self.calls += 1
        return result

    def elements(self, values):
        """Inline values in the data element type (16-bit patterns)."""
        from npu_compiler.d100.config import Config
        bits = np.asarray(values, np.float32).astype(np.float16).view(np.uint16).ravel()
        array = (Config.CTYPES_FLOAT * len(bits))(*[int(b) for b in bits])
        self.keep.append(array)
        return ctypes.cast(array, ctypes.POINTER(Config.CTYPES_FLOAT))

    def ints(self, values):
        array = (ctypes.c_int32 * len(values))(*values)
        self.keep.append(array)
        return array


def fp16(x):
    return np.asarray(x, np.float32).astype(np.float16).astype(np.float32)


def rand(rng, *shape):
    return fp16(rng.uniform(-2, 2, size=shape))


def mat(nc, t, off, rows, cols, data=None):
    return nc.CmdMatrix(t, off, rows, cols, data)


def case_matmul_null_flags(nc, w, rng):
    x, k = rand(rng, 5, 3), rand(rng, 3, 4)
    w.emit(nc.tessel_matmul, mat(nc, IN, 0, 5, 3), mat(nc, NPU, -1, 3, 4, w.elements(k)), mat(nc, OUT, 0, 5, 4),
           C, None, 1)
    return [(IN, 0, x)], [(OUT, 0, x @ k)]


def case_matmul_batch_flags_and_accumulation(nc, w, rng):
    x, k0, k1 = rand(rng, 5, 3), rand(rng, 3, 2), rand(rng, 3, 2)
    flags0 = (ctypes.c_uint8 * 5)(nc.BATCH_FLAGS_NORMAL, nc.BATCH_FLAGS_SKIP, nc.BATCH_FLAGS_NORMAL_ZERO,
                                  nc.BATCH_FLAGS_SKIP_ZERO, nc.BATCH_FLAGS_NORMAL)
    flags1 = (ctypes.c_uint8 * 5)(0, 1, 0, 3, 1)
    out = mat(nc, COMMON, 64, 3, 2)
    w.emit(nc.tessel_matmul, mat(nc, IN, 0, 5, 3), mat(nc, NPU, -1, 3, 2, w.elements(k0)), out, C, flags0, 0)
    w.emit(nc.tessel_matmul_add, mat(nc, IN, 0, 5, 3), mat(nc, NPU, -1, 3, 2, w.elements(k1)), out, out, C, flags1, 0)
    # a row in the padding border (flags 2 and 3) is a zero row that takes no place in
    # memory: the stored rows fill the other places in order
    frame0 = np.stack([x[0], x[1], 0 * x[0], 0 * x[0], x[2]])
    frame1 = np.stack([x[0], x[1], x[2], 0 * x[0], x[3]])
    return [(IN, 0, x)], [(COMMON, 64, fp16(frame0[[0, 2, 4]] @ k0) + frame1[[1, 3, 4]] @ k1)]


def case_elementwise_and_scalars(nc, w, rng):
    a, b = rand(rng, 6), rand(rng, 6)
    va, vb = nc.CmdVector(IN, 0, 6), nc.CmdVector(IN, 12, 6)
    outs = [nc.CmdVector(OUT, 12 * i, 6) for i in range(8)]
    w.emit(nc.tessel_add, va, vb, outs[0], C)
    w.emit(nc.tessel_sub, va, vb, outs[1], C)
    w.emit(nc.tessel_mul, va, va, outs[2], C)
    w.emit(nc.tessel_divscalar, va, ctypes.c_float(4.0), outs[3], C)
    w.emit(nc.tessel_square, vb, outs[4], C)
    w.emit(nc.tessel_vector_copy, vb, outs[5], C)
    w.emit(nc.tessel_addscalar, va, 0.5, outs[6], C)
    w.emit(nc.tessel_subscalar, vb, 0.25, outs[7], C)
    return [(IN, 0, a), (IN, 12, b)], [(OUT, 0, a + b), (OUT, 12, a - b), (OUT, 24, a * a), (OUT, 36, a / 4),
                                       (OUT, 48, b * b), (OUT, 60, b), (OUT, 72, a + 0.5), (OUT, 84, b - 0.25)]


@pytest.mark.parametrize("fn, reduce", [("tessel_sum", np.sum), ("tessel_mean", np.mean), ("tessel_max", np.max),
                                         ("tessel_min", np.min)])
def test_reduction_of_axes_1_and_3_as_one_block_step(nc, native_image, Emulator, fn, reduce):
    """(2, 3, 4, 5) over axes 1 and 3: input 6 x 20, output 2 x 4; element (1, 2)
    from input rows 3-5, columns 10-14."""
    x = fp16(np.random.default_rng(5).uniform(-2, 2, (2, 3, 4, 5)))
    w = Writer(native_image)
    w.emit(getattr(nc, fn), mat(nc, IN, 0, 6, 20), mat(nc, OUT, 0, 2, 4), C)
    commands = native_image.flush()[0]
    emulator = Emulator({IN: 120, OUT: 8})
    emulator.load(IN, 0, x)
    emulator.run(commands)
    got = emulator.read(OUT, 0, 8).reshape(2, 4)
    np.testing.assert_allclose(got, fp16(reduce(x, axis=(1, 3))), rtol=2e-3, atol=2e-3)
    assert got[1, 2] == fp16(reduce(x.reshape(6, 20)[3:6, 10:15]))


def case_concat_by_matrix_copies(nc, w, rng):
    """Widths 3 and 5 copied into 8 columns, at columns 0 and 3, row 0."""
    a, b = rand(rng, 4, 3), rand(rng, 4, 5)
    dst = mat(nc, OUT, 0, 4, 8)
    w.emit(nc.tessel_matrix_copy, mat(nc, IN, 0, 4, 3), dst, 0, 0, C)
    w.emit(nc.tessel_matrix_copy, mat(nc, IN, 24, 4, 5), dst, 0, 3, C)
    return [(IN, 0, a), (IN, 24, b)], [(OUT, 0, np.concatenate([a, b], axis=1))]


def case_padding_copy_keeps_the_border(nc, w, rng):
    """A 4 x 4 plane into a 6 x 6 plane at row 1, column 1; the border keeps its values."""
    plane, border = rand(rng, 4, 4), np.full((6, 6), 7.0, np.float32)
    w.emit(nc.tessel_matrix_copy, mat(nc, IN, 0, 4, 4), mat(nc, COMMON, 0, 6, 6), 1, 1, C)
    expected = border.copy()
    expected[1:5, 1:5] = plane
    return [(IN, 0, plane), (COMMON, 0, border)], [(COMMON, 0, expected)]


def case_transpose_broadcast_slice(nc, w, rng):
    m, row, t = rand(rng, 3, 4), rand(rng, 1, 4), rand(rng, 4, 5)
    w.emit(nc.tessel_transpose, mat(nc, IN, 0, 3, 4), mat(nc, OUT, 0, 4, 3), C)
    src, dst = nc.CmdTensor(IN, 24, w.ints([1, 4]), 2), nc.CmdTensor(OUT, 24, w.ints([3, 4]), 2)
    w.emit(nc.tessel_broadcast, src, dst, C)
    bounds = [nc.CmdTensor(0, 0, w.ints(v), 2) for v in ([0, 4], [4, -1], [2, -2])]
    w.emit(nc.tessel_slice, nc.CmdTensor(IN, 32, w.ints([4, 5]), 2), nc.CmdTensor(OUT, 48, w.ints([2, 3]), 2),
           *bounds, C)
    return [(IN, 0, m), (IN, 24, row), (IN, 32, t)], [
        (OUT, 0, m.T), (OUT, 24, np.broadcast_to(row, (3, 4))), (OUT, 48, t[0:4:2, 4::-2])]


def case_row_extremes_and_sum(nc, w, rng):
    x = rand(rng, 7)
    v = nc.CmdVector(IN, 0, 7)
    w.emit(nc.tessel_one_max, v, nc.CmdVector(OUT, 0, 1), C)
    w.emit(nc.tessel_one_min, v, nc.CmdVector(OUT, 2, 1), C)
    w.emit(nc.tessel_sumall, v, nc.CmdVector(OUT, 4, 1), 1.0, C)
    return [(IN, 0, x)], [(OUT, 0, [x.max()]), (OUT, 2, [x.min()]), (OUT, 4, [x.sum()])]


def case_convolution_against_torch(nc, w, rng):
    x, k = rand(rng, 1, 2, 6, 7), rand(rng, 3, 2, 3, 2)  # NCHW; [out, in, kh, kw]
    out = nc.CmdArray4D(OUT, 0, (ctypes.c_int32 * 4)(1, 3, 2, 3))
    w.emit(nc.tessel_conv2d, nc.CmdArray4D(IN, 0, (ctypes.c_int32 * 4)(1, 2, 6, 7)),
           nc.CmdArray4D(NPU, -1, (ctypes.c_int32 * 4)(3, 2, 3, 2), w.elements(k)), w.ints([1, 1, 2, 2]), out, C)
    expected = torch.nn.functional.conv2d(torch.from_numpy(x), torch.from_numpy(k), stride=2).numpy()
    return [(IN, 0, x)], [(OUT, 0, expected)]


def case_depthwise_convolution_with_addend_against_torch(nc, w, rng):
    x, k, bias = rand(rng, 1, 2, 5, 5), rand(rng, 2, 2, 3, 3), rand(rng, 4)  # k: [multiplier, channels, kh, kw]
    w.emit(nc.tessel_depthwise_conv2d_add, nc.CmdArray4D(IN, 0, (ctypes.c_int32 * 4)(1, 2, 5, 5)),
           nc.CmdArray4D(NPU, -1, (ctypes.c_int32 * 4)(2, 2, 3, 3), w.elements(k)), w.ints([1, 1, 1, 1]),
           nc.CmdArray4D(NPU, -1, (ctypes.c_int32 * 4)(4, 1, 1, 0), w.elements(bias)),
           nc.CmdArray4D(OUT, 0, (ctypes.c_int32 * 4)(1, 4, 3, 3)), C)
    per_group = torch.from_numpy(np.transpose(k, (1, 0, 2, 3)).reshape(4, 1, 3, 3).copy())  # channel c * M + m
    expected = torch.nn.functional.conv2d(torch.from_numpy(x), per_group, torch.from_numpy(bias), groups=2).numpy()
    return [(IN, 0, x)], [(OUT, 0, expected)]


def case_pooling_into_a_padded_plane_against_torch(nc, w, rng):
    x = rand(rng, 1, 2, 4, 4)
    window, strides = w.ints([1, 1, 2, 2]), w.ints([1, 1, 2, 2])
    src = nc.CmdArray4D(IN, 0, (ctypes.c_int32 * 4)(1, 2, 4, 4))
    w.emit(nc.tessel_pool, src, window, strides, nc.CmdArray4D(OUT, 0, (ctypes.c_int32 * 4)(1, 2, 2, 2)),
           nc.POOL_MAX, nc.CmdBiasInfo(2, 2, 0, 0), C)
    w.emit(nc.tessel_pool, src, window, strides, nc.CmdArray4D(COMMON, 0, (ctypes.c_int32 * 4)(1, 2, 2, 2)),
           nc.POOL_AVG, nc.CmdBiasInfo(4, 5, 1, 2), C)
    t = torch.from_numpy(x)
    padded = np.zeros((1, 2, 4, 5), np.float32)
    padded[:, :, 1:3, 2:4] = torch.nn.functional.avg_pool2d(t, 2).numpy()
    return [(IN, 0, x)], [(OUT, 0, torch.nn.functional.max_pool2d(t, 2).numpy()), (COMMON, 0, padded)]


def case_factor_types(nc, w, rng):
    """tessel_onemultipilier takes the factor as one data element, tessel_mulscalar a 32-bit float."""
    x = rand(rng, 5)
    w.emit(nc.tessel_onemultipilier, nc.CmdVector(IN, 0, 5), 0xBC00, nc.CmdVector(OUT, 0, 5), C)  # fp16 -1.0
    w.emit(nc.tessel_mulscalar, nc.CmdVector(IN, 0, 5), 0.1, nc.CmdVector(OUT, 10, 5), C)
    return [(IN, 0, x)], [(OUT, 0, -x), (OUT, 10, x * np.float32(0.1))]


def case_held_fit(nc, w, rng):
    """A fit delivered once is held: the library answers 1, and a call with zero arrays uses it."""
    x = rand(rng, 8)
    span = [0xC000, 0xBC00, 0x3C00, 0x4000]  # -2, -1, 1, 2
    p_value = [0.0] * 36
    p_value[0:2], p_value[12:15], p_value[24:26] = [1.0, 0.5], [0.0, 1.0, 0.25], [2.0, -1.0]
    head = nc.MaclaurinParaHead(10041, 1.0)
    assert nc.tessel_cmd_has_maclaurin_para(ctypes.byref(head)) == 0
    fields = nc.MaclaurinPara()
    full = nc.MaclaurinPara(10041, 1.0, type(fields.span)(*span), type(fields.p_value)(*p_value), 3, 0)
    w.emit(nc.tessel_maclaurin, nc.CmdVector(IN, 0, 8), full, nc.CmdVector(OUT, 0, 8), 1, C)
    assert nc.tessel_cmd_has_maclaurin_para(ctypes.byref(head)) == 1
    w.emit(nc.tessel_maclaurin, nc.CmdVector(IN, 0, 8), nc.MaclaurinPara(10041, 1.0), nc.CmdVector(OUT, 16, 8), 1, C)
    segments = [np.poly1d([0.5, 1.0]), np.poly1d([0.25, 1.0, 0.0]), np.poly1d([-1.0, 2.0])]
    expected = np.array([segments[0 if v < -1 else 1 if v < 1 else 2](v) for v in x], np.float32)
    return [(IN, 0, x)], [(OUT, 0, expected), (OUT, 16, expected)]


def case_arith_by_conv_two_outer_blocks(nc, w, rng):
    """Data [2, 5, 4, 3, 3] with a vector [2, 1, 4, 1, 1]: [calc_col, calc_row, arith_ctr,
    ctr] = [9, 5, 4, 2], one command an outer block; filter group (k, a) holds its scale and
    offset, so the blocks give data * scale + offset of their vector element."""
    x, scale, offset = rand(rng, 2, 5, 4, 3, 3), rand(rng, 2, 4), rand(rng, 2, 4)
    groups = np.zeros((2, 4, 10), np.float32)
    groups[..., 0], groups[..., 1] = scale, offset
    params = w.ints([9, 5, 4])
    for k in range(2):
        w.emit(nc.tessel_arith_by_conv, nc.CmdVector(IN, 360 * k, 180), nc.CmdVector(COMMON, 80 * k, 40), params,
               nc.CmdVector(OUT, 360 * k, 180), C)
    expected = x * scale[:, None, :, None, None] + offset[:, None, :, None, None]
    return [(IN, 0, x), (COMMON, 0, groups)], [(OUT, 0, expected)]


CASES = [case_matmul_null_flags, case_matmul_batch_flags_and_accumulation, case_elementwise_and_scalars,
         case_concat_by_matrix_copies, case_padding_copy_keeps_the_border, case_transpose_broadcast_slice,
         case_row_extremes_and_sum, case_convolution_against_torch,
         case_depthwise_convolution_with_addend_against_torch, case_pooling_into_a_padded_plane_against_torch,
         case_factor_types, case_held_fit, case_arith_by_conv_two_outer_blocks]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.__name__[5:])
def test_emulated_commands_equal_numpy(nc, native_image, Emulator, case):
    w = Writer(native_image, offset=128, append=1)
    inputs, expected = case(nc, w, np.random.default_rng(7))
    commands, _, _, area = native_image.flush()
    assert sum(c["words"] for c in commands) * 4 == w.size and area == 128 + w.size
    assert native_image.tail.value == commands[-1]["offset"]
    emulator = Emulator({IN: 512, COMMON: 256, OUT: 512})
    for addr_type, offset, values in inputs:
        emulator.load(addr_type, offset, values)
    emulator.run(commands)
    for addr_type, offset, values in expected:
        values = np.asarray(values, np.float32)
        np.testing.assert_allclose(emulator.read(addr_type, offset, values.size).reshape(values.shape), fp16(values),
                                   rtol=4e-3, atol=4e-3)


def test_second_call_continues_the_first(nc, native_image):
    """A second call starts at offset + the first result with append 1; the tail names it."""
    w = Writer(native_image, offset=64, append=0)
    v = nc.CmdVector(IN, 0, 4)
    first = w.emit(nc.tessel_vector_copy, v, nc.CmdVector(OUT, 0, 4), C)
    w.emit(nc.tessel_vector_copy, v, nc.CmdVector(OUT, 8, 4), C)
    assert native_image.tail.value == 64 + first
    # chaining: the command at a tail offset continues at the next offset
    assert nc.tessel_cmd_update_next_cmd_offset(ctypes.byref(ctypes.c_int32(64)),
                                                ctypes.byref(ctypes.c_int32(64 + first))) == 0
    assert nc.tessel_cmd_update_next_cmd_offset(ctypes.byref(ctypes.c_int32(68)), ctypes.byref(ctypes.c_int32(-1))) == -1
    commands = native_image.flush()[0]
    assert [(c["offset"], c["append"], c["next"]) for c in commands] == [(64, 0, 64 + first), (64 + first, 1, -1)]


def test_decoded_scalars_keep_their_types_and_the_mcu_flag_passes_through(nc, native_image):
    w = Writer(native_image)
    w.emit(nc.tessel_onemultipilier, nc.CmdVector(IN, 0, 2), 0xBC00, nc.CmdVector(OUT, 0, 2), C)
    w.emit(nc.tessel_mulscalar, nc.CmdVector(IN, 0, 2), 0.1, nc.CmdVector(OUT, 4, 2), C)
    w.emit(nc.tessel_mcu, 10016, C, 1)
    w.emit(nc.tessel_mcu, 10017, C, 0)
    commands = native_image.flush()[0]
    factor, scalar = [c["fields"].get("factor", c["fields"].get("scalar")) for c in commands[:2]]
    assert factor == 0xBC00
    assert np.float32(scalar) == np.float32(0.1) and scalar != 0.1
    assert [(c["fields"]["op_type_id"], c["fields"]["mcu_flag"]) for c in commands[2:]] == [(10016, 1), (10017, 0)]


def test_commands_run_along_their_links(nc, native_image, Emulator):
    """A linked command jumps to its next offset; an unlinked one falls through to the
    command behind it."""
    x = fp16(np.arange(1, 5))
    v_in, v_out = nc.CmdVector(IN, 0, 4), nc.CmdVector(OUT, 0, 4)
    copy = Writer(native_image, offset=0)
    copy.emit(nc.tessel_vector_copy, v_in, v_out, C)  # 0: out = x
    copy.emit(nc.tessel_add, v_out, v_out, v_out, C)   # 32: out = 2x, jumps to 200
    Writer(native_image, offset=100).emit(nc.tessel_mul, v_out, v_out, v_out, C)  # skipped
    Writer(native_image, offset=200).emit(nc.tessel_sub, v_out, v_in, v_out, C)  # 200: out = 2x - x
    assert nc.tessel_cmd_update_next_cmd_offset(ctypes.byref(ctypes.c_int32(32)), ctypes.byref(ctypes.c_int32(200))) == 0
    emulator = Emulator({IN: 4, OUT: 4})
    emulator.load(IN, 0, x)
    emulator.run_from(native_image.flush()[0], 0)
    np.testing.assert_array_equal(emulator.read(OUT, 0, 4), x)
