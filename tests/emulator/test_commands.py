"""Each command kind on images written by hand (words from the field tables), against
numpy on the same fp16 data."""
import numpy as np
import pytest

import emulator
from tests.emulator.handmade import DATA, FE_ADDR, IN, MCU, OUT, WEIGHT, binary, command, dense, f16_bytes, half_code

RNG = np.random.default_rng(7)


def f16(*shape):
    return RNG.standard_normal(shape).astype(np.float16).astype(np.float32)


def run_image(tmp_path, commands, x, count, weights=b"", packed=False, limit=10_000, mcu=b""):
    path = tmp_path / "m.bin"
    path.write_bytes(binary(commands, weights, mcu=mcu, packed=packed, input_size=2 * x.size, output_size=4 * count))
    return emulator.run(path, {0: x}, limit=limit)[0]


def copy_out(addr, count, at=OUT):
    """A copy of `count` dense elements from `addr` into the output region."""
    return command("copy", data_addr=addr, out_addr=at, **dense(1, count, 1))


@pytest.mark.parametrize("packed", [False, True])
def test_copy_walks_its_block_at_the_strides(tmp_path, packed):
    """A copy of rows 1..2, pixels 1..3, channels 2..4 of a 4x5x6 input into a dense block."""
    x = f16(4, 5, 6)
    start = (1 * 5 + 1) * 6 + 2
    cmd = command("copy", data_addr=IN + 2 * start, out_addr=OUT, height=2, width=3, channel=3,
                  in_wc_stride=30, in_c_stride=6, out_wc_stride=9, out_c_stride=3)
    got = run_image(tmp_path, [cmd], x, 18, packed=packed)
    np.testing.assert_array_equal(got, x[1:3, 1:4, 2:5].ravel())


@pytest.mark.parametrize("in_format, out_format, moved", [
    (2, 2, True),    # int16 to int16: the 16-bit patterns as they lie (fp16 values stay themselves)
    (2, 0, False),   # int16 to fp16 would convert fixed-point data: not run
    (0, 2, False),
])
def test_copy_between_equal_integer_formats_moves_the_patterns(tmp_path, in_format, out_format, moved):
    x = f16(2, 3, 4)
    x[0, 0, :2] = [-0.0, -65504.0]  # sign bit and the widest pattern survive the move
    cmds = [command("copy", data_addr=IN, out_addr=DATA, in_format=in_format, out_format=out_format,
                    **dense(2, 3, 4)), copy_out(DATA, 24)]
    if not moved:
        with pytest.raises(emulator.Unsupported):
            run_image(tmp_path, cmds, x, 24)
        return
    got = run_image(tmp_path, cmds, x, 24)
    np.testing.assert_array_equal(got.view(np.uint32), x.ravel().view(np.uint32))


def test_fill_writes_its_parameter(tmp_path):
    x = f16(8)
    cmds = [command("copy", data_addr=IN, out_addr=OUT, **dense(1, 1, 8)),
            command("fill", data_addr=FE_ADDR, out_addr=OUT + 4, para=half_code(-2.5), **dense(1, 1, 3))]
    got = run_image(tmp_path, cmds, x, 8)
    np.testing.assert_array_equal(got, np.concatenate([x[:2], [-2.5] * 3, x[5:]]))


def test_transpose_swaps_rows_and_columns_per_batch(tmp_path):
    x = f16(2, 3, 5)
    cmds = [command("transpose", data_addr=IN, out_addr=DATA, batch=2, total_row=3, total_col=5, row_loop_num=1,
                    col_loop_num=1, last_row=3, last_col=5), copy_out(DATA, 30)]
    np.testing.assert_array_equal(run_image(tmp_path, cmds, x, 30), x.transpose(0, 2, 1).ravel())


def _selu(x):
    return np.where(x > 0, 1.0507009873554805 * x, 1.7580993408473768 * (np.exp(np.minimum(x, 0)) - 1))


@pytest.mark.parametrize("mode, extra, want", [
    (1, {}, lambda x: np.maximum(x, 0)),
    (1, {"relu_max_value": 1}, lambda x: np.clip(x, 0, 1)),
    (2, {}, lambda x: 1 / (1 + np.exp(-x))),
    (3, {}, np.tanh),
    (4, {"para": half_code(1.0507009873554805), "para2": half_code(1.7580993408473768),
         "para3": half_code(-1.7580993408473768)}, _selu),
])
def test_activation(tmp_path, mode, extra, want):
    x = f16(2, 3, 4) * 2
    cmds = [command("active", data0_addr=IN, out_addr=OUT, active_mode=mode, **dense(2, 3, 4), **extra)]
    np.testing.assert_allclose(run_image(tmp_path, cmds, x, 24), want(x).ravel(), rtol=2e-3, atol=2e-3)


def test_prelu_reads_its_slopes_element_by_element(tmp_path):
    """Mode 0 takes the slope of each element from input 1, here the weight section;
    a TIME command before it changes nothing."""
    x, slopes = f16(2, 3, 4), f16(2, 3, 4)
    cmds = [command("time", time_id=3),
            command("active", data0_addr=IN, data1_addr=WEIGHT, out_addr=OUT, active_mode=0, **dense(2, 3, 4))]
    got = run_image(tmp_path, cmds, x, 24, f16_bytes(slopes))
    np.testing.assert_allclose(got, np.where(x > 0, x, slopes * x).ravel(), rtol=2e-3, atol=2e-3)


def tiled_stream(w, bias, row_unit, col_unit):
    """[positions, rows, cols] weights streamed tile by tile (position, row block, column
    block, each tile row by row), each column block's bias behind its first tile."""
    out = []
    positions, rows, cols = w.shape
    for p in range(positions):
        for r in range(0, rows, row_unit):
            for c in range(0, cols, col_unit):
                out.append(w[p, r:r + row_unit, c:c + col_unit].ravel())
                if bias is not None and p == 0 and r == 0:
                    out.append(bias[c:c + col_unit])
    return f16_bytes(np.concatenate(out))


def tile_fields(rows, cols, row_unit, col_unit):
    return dict(w_row_loop_num=-(-rows // row_unit), w_last_row=rows - (-(-rows // row_unit) - 1) * row_unit,
                w_col_loop_num=-(-cols // col_unit), w_last_col=cols - (-(-cols // col_unit) - 1) * col_unit)


@pytest.mark.parametrize("batch, k, n, unit, bias", [
    (1, 16, 10, 64, False),
    (3, 70, 9, 64, True),     # two row blocks
    (2, 5, 130, 64, True),    # three column blocks, the last of 2
    (4, 33, 20, 8, True),     # many tiles both ways
])
def test_fc_of_many_tiles(tmp_path, batch, k, n, unit, bias):
    x, w = f16(batch, k), f16(k, n) * 0.2
    b = f16(n) if bias else None
    cmds = [command("fc", data_addr=IN, weight_addr=WEIGHT, out_addr=DATA, batch=batch, w_total_row=k,
                    w_total_col=n, add_bias=int(bias), **tile_fields(k, n, unit, unit)),
            copy_out(DATA, batch * n)]
    got = run_image(tmp_path, cmds, x, batch * n, tiled_stream(w[None], b, unit, unit))
    want = x @ w + (0 if b is None else b)
    np.testing.assert_allclose(got, want.ravel(), rtol=1e-2, atol=1e-2)


def numpy_conv(x, w, stride, pads, dilation):
    """x [h, w, k], w [kh, kw, k, n]: the convolution by its definition."""
    (t, bt, l, r), (sh, sw), (dh, dw) = pads, stride, dilation
    x = np.pad(x, ((t, bt), (l, r), (0, 0)))
    kh, kw = w.shape[:2]
    oh = (x.shape[0] - (kh - 1) * dh - 1) // sh + 1
    ow = (x.shape[1] - (kw - 1) * dw - 1) // sw + 1
    out = np.zeros((oh, ow, w.shape[3]))
    for i in range(oh):
        for j in range(ow):
            patch = x[i * sh:i * sh + (kh - 1) * dh + 1:dh, j * sw:j * sw + (kw - 1) * dw + 1:dw]
            out[i, j] = np.einsum("hwk,hwkn->n", patch, w)
    return out


@pytest.mark.parametrize("shape, kernel, stride, pads, dilation, bias", [
    ((6, 6, 3), (3, 3, 3, 4), (1, 1), (1, 1, 1, 1), (1, 1), True),
    ((7, 8, 2), (3, 2, 2, 5), (2, 3), (0, 1, 1, 0), (1, 1), False),
    ((7, 7, 4), (3, 3, 4, 70), (1, 1), (2, 2, 2, 2), (2, 2), True),   # two column blocks
    ((5, 5, 66), (1, 1, 66, 3), (1, 1), (0, 0, 0, 0), (1, 1), False),  # two row blocks
])
def test_conv2d_strides_padding_dilation(tmp_path, shape, kernel, stride, pads, dilation, bias):
    x, w = f16(*shape), f16(*kernel) * 0.3
    kh, kw, k, n = kernel
    b = f16(n) if bias else None
    want = numpy_conv(x, w, stride, pads, dilation) + (0 if b is None else b)
    oh, ow = want.shape[:2]
    cmds = [command("conv2d", data_addr=IN, weight_addr=WEIGHT, out_addr=DATA, batch=1, data_height=shape[0],
                    data_width=shape[1], in_channel=k, out_channel=n, filter_height=kh, filter_width=kw,
                    stride_height=stride[0], stride_width=stride[1], dilation_height=dilation[0],
                    dilation_width=dilation[1], padding_top=pads[0], padding_bottom=pads[1], padding_left=pads[2],
                    padding_right=pads[3], out_height=oh, out_width=ow, add_bias=int(bias),
                    **tile_fields(k, n, 64, 64)),
            copy_out(DATA, want.size)]
    got = run_image(tmp_path, cmds, x, want.size, tiled_stream(w.reshape(kh * kw, k, n), b, 64, 64))
    np.testing.assert_allclose(got, want.ravel(), rtol=1e-2, atol=1e-2)


def test_a_chain_that_never_ends_meets_the_limit(tmp_path):
    """A command whose next address is its own: the run stops at the limit."""
    cmd = copy_out(IN, 4)
    path = tmp_path / "loop.bin"
    image = bytearray(binary([cmd], input_size=8, output_size=16))
    cmd_offset = int.from_bytes(image[20:24], "little")
    image[cmd_offset + 4:cmd_offset + 8] = (0x20000000).to_bytes(4, "little")
    path.write_bytes(bytes(image))
    with pytest.raises(emulator.CommandLimit) as caught:
        emulator.run(path, {0: np.zeros(4, np.float32)}, limit=50)
    assert caught.value.limit == 50


@pytest.mark.parametrize("words, kind", [
    ([0] * 13, "mc"),  # the "mc" kind, which no target writes
    (command("copy", data_addr=IN, out_addr=OUT, in_format=1, **dense(1, 1, 4)), "op-integer"),  # int8 data
    (command("fc", data_addr=IN, weight_addr=WEIGHT, out_addr=OUT, batch=1, w_total_row=2, w_total_col=2,
             data_format=1, **tile_fields(2, 2, 64, 64)), "mac-8bit"),
])
def test_what_it_does_not_run_is_a_named_gap(tmp_path, words, kind):
    path = tmp_path / "m.bin"
    path.write_bytes(binary([words], f16_bytes(np.zeros(4)), input_size=8, output_size=16))
    with pytest.raises(emulator.Unsupported) as caught:
        emulator.run(path, {0: np.zeros(4, np.float32)})
    assert caught.value.kind == kind and kind in emulator.GAPS, caught.value


@pytest.mark.parametrize("words, found", [
    ([1 | 1 << 16] + [0] * 16, "sets bits beyond"),  # an op command with an address-mode bit
    ([5] + [0] * 16, "type id 5"),  # a type id no command has
    (command("copy", data_addr=IN, out_addr=OUT, in_format=3, **dense(1, 1, 4)), "in_format code 3"),
    (command("fc", data_addr=IN, weight_addr=WEIGHT, out_addr=OUT, batch=1, w_total_row=2, w_total_col=2,
             w_row_loop_num=1, w_last_row=1, w_col_loop_num=1, w_last_col=2), "tile of 1"),
])
def test_words_no_command_has_are_an_image_fault(tmp_path, words, found):
    """Words that name no form of the command set are the image's fault, not a gap."""
    path = tmp_path / "m.bin"
    path.write_bytes(binary([words], f16_bytes(np.zeros(4)), input_size=8, output_size=16))
    with pytest.raises(emulator.ImageFault) as caught:
        emulator.run(path, {0: np.zeros(4, np.float32)})
    assert found in str(caught.value)


def test_a_gap_names_a_kind_of_the_list():
    assert "mcu" in emulator.GAPS
    with pytest.raises(ValueError):
        emulator.Unsupported("a kind the emulator runs")


def test_command_line_prints_and_saves_the_outputs(tmp_path):
    """`python -m emulator IMAGE --input 0=x.npy --save DIR`, run from tools/, gives the
    outputs run() gives."""
    import subprocess
    import sys
    from tests.emulator.conftest import TOOLS
    x = f16(3, 4)
    cmds = [command("active", data0_addr=IN, out_addr=OUT, active_mode=1, **dense(1, 3, 4))]
    (tmp_path / "m.bin").write_bytes(binary(cmds, input_size=24, output_size=48))
    np.save(tmp_path / "x.npy", x)
    done = subprocess.run([sys.executable, "-m", "emulator", str(tmp_path / "m.bin"), "--input",
                           f"0={tmp_path / 'x.npy'}", "--save", str(tmp_path / "out")], cwd=TOOLS,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("0 [12]:")
    np.testing.assert_array_equal(np.load(tmp_path / "out" / "0.npy"), np.maximum(x, 0).ravel())


def test_a_read_past_the_weight_section_is_an_image_fault(tmp_path):
    """An fc whose 4 x 4 stream needs 32 bytes of a 16-byte weight section."""
    cmd = command("fc", data_addr=IN, weight_addr=WEIGHT, out_addr=OUT, batch=1, w_total_row=4, w_total_col=4,
                  **tile_fields(4, 4, 64, 64))
    path = tmp_path / "m.bin"
    path.write_bytes(binary([cmd], f16_bytes(np.ones(8)), input_size=8, output_size=16))
    with pytest.raises(emulator.ImageFault, match="WEIGHT section, which holds 16"):
        emulator.run(path, {0: np.ones(4, np.float32)})


@pytest.mark.parametrize("written", [8, 6])
def test_a_read_of_bytes_no_command_wrote_is_seen(tmp_path, monkeypatch, written):
    """Data no command wrote reads as NaN; with NPU_EMULATOR_STRICT=1 the read itself is an
    image fault, whether or not the value reaches an output."""
    monkeypatch.delenv("NPU_EMULATOR_STRICT", raising=False)  # as a run outside the suite has it
    x = f16(8)
    cmds = [command("copy", data_addr=IN, out_addr=DATA, **dense(1, written, 1)), copy_out(DATA, 8)]
    got = run_image(tmp_path, cmds, x, 8)
    assert np.isnan(got[written:]).all() and (got[:written] == x[:written]).all()
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")
    if written == 8:
        run_image(tmp_path, cmds, x, 8)
        return
    with pytest.raises(emulator.ImageFault, match="no command wrote"):
        run_image(tmp_path, cmds, x, 8)
