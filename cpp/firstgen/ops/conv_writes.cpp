/*
 * Turns 64-bit shapes and places into calls on the native library's command writers for plane
 * copies, border zeros, convolutions, poolings and matrix multiplies. The writers check and narrow
 * their operands into 32-bit descriptors first, then take a position from the shared CommandCursor
 * with next() and give the returned byte count back through wrote(), so each command starts from
 * the updated count. Border zeros bound for CPU_COMMON_ADDR are the exception: they go out through
 * constant() and leave the cursor alone.
 */
#include "conv_writes.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "conv_arith.hpp"

namespace npu::firstgen {

// Changes nothing, so a second call without wrote() in between yields the same position; every
// command needs its own next() and wrote() pair.
native::CmdContent CommandCursor::next() const {
    return native::CmdContent{native_int(offset(), "command offset"), append_, tail_};
}

// append_ goes to 1 here and stays there, so only the first command carries the value the cursor
// started with.
void CommandCursor::wrote(int32_t bytes) {
    written_ = checked_add(written_, bytes);
    append_ = 1;
}

// Both ends of the range pass: 2147483647 is accepted, 2147483648 fails with `what` in the message
// instead of being cut silently by the cast.
int32_t native_int(int64_t v, const char* what) {
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        fail("[BUG] " + std::string(what) + " " + std::to_string(v) + " does not fit a native 32-bit field");
    return static_cast<int32_t>(v);
}

namespace {

// Operands that already lie in memory pass a null `data` and a real offset; weights and addends
// pass their elements with the place {NPU_ADDR, -1}.
native::CmdArray4D array4d(Place at, const Dims& dims, const native::Element* data) {
    if (dims.size() != 4) fail("[BUG] a 4-D operand of " + dims_text(dims));
    native::CmdArray4D a{at.addr_type, native_int(at.offset, "operand offset"), {}, data};
    for (size_t i = 0; i < 4; ++i) a.dims[i] = native_int(dims[i], "operand extent");
    return a;
}

// Returns the array by value, so callers keep it in a named local: the native calls take its
// data() pointer.
std::array<int32_t, 4> four(const Dims& v) {
    if (v.size() != 4) fail("[BUG] four values expected, not " + dims_text(v));
    return {native_int(v[0], "value"), native_int(v[1], "value"), native_int(v[2], "value"),
            native_int(v[3], "value")};
}

native::CmdMatrix matrix(Place at, int64_t row, int64_t col, const native::Element* data = nullptr) {
    return native::CmdMatrix{at.addr_type, native_int(at.offset, "matrix offset"), native_int(row, "matrix rows"),
                             native_int(col, "matrix columns"), data};
}

}  // namespace

// Issues one matrix_copy per plane, placing the h x w input at row pads[0], column pads[2] of the
// padded plane. Planes are packed back to back on both sides, with offsets in bytes: for a view of
// 1 x 2 x 3 x 3, pads of 1 and 2-byte elements, the second plane is read 18 bytes on and written
// 50 bytes on.
void write_padding_copy(CommandCursor& cmds, Place from, Place to, const Dims& view,
                        const std::array<int64_t, 4>& pads, int64_t element) {
    if (view.size() < 4) fail("[BUG] the plane copy reads a 4-D view, not " + dims_text(view));
    for (int64_t p : pads)
        if (p < 0) fail("[BUG] the plane copy got a negative padding amount");
    const int64_t planes = checked_mul(view[0], view[1]), h = view[2], w = view[3];
    const int64_t out_h = checked_add(checked_add(h, pads[0]), pads[1]);
    const int64_t out_w = checked_add(checked_add(w, pads[2]), pads[3]);
    const int64_t in_plane = checked_mul(checked_mul(h, w), element);
    const int64_t out_plane = checked_mul(checked_mul(out_h, out_w), element);
    for (int64_t k = 0; k < planes; ++k) {
        const native::CmdMatrix src = matrix({from.addr_type, checked_add(from.offset, checked_mul(k, in_plane))}, h, w);
        const native::CmdMatrix dst = matrix({to.addr_type, checked_add(to.offset, checked_mul(k, out_plane))}, out_h, out_w);
        native::CmdContent at = cmds.next();
        cmds.wrote(cmds.native().matrix_copy(src, dst, native_int(pads[0], "row"), native_int(pads[2], "column"), at));
    }
}

// Lists the border as byte ranges from the start of the padded buffer, ascending and disjoint. A 1
// x 1 x 2 x 2 view with pads of 1 and 2-byte elements gives a 32-byte buffer with the runs {0,
// 10}, {14, 4} and {22, 10}; the gaps are the two input rows of 4 bytes.
std::vector<ByteRun> border_runs(const Dims& view, const std::array<int64_t, 4>& pads, int64_t element) {
    if (view.size() < 4) fail("[BUG] the border of a 4-D view, not " + dims_text(view));
    for (int64_t p : pads)
        if (p < 0) fail("[BUG] the border got a negative padding amount");
    std::vector<ByteRun> runs;
    if (pads[0] == 0 && pads[1] == 0 && pads[2] == 0 && pads[3] == 0) return runs;
    const int64_t planes = checked_mul(view[0], view[1]), h = view[2], w = view[3];
    const int64_t out_h = checked_add(checked_add(h, pads[0]), pads[1]);
    const int64_t out_w = checked_add(checked_add(w, pads[2]), pads[3]);
    const int64_t row_bytes = checked_mul(out_w, element);
    auto add = [&](int64_t start, int64_t length) {
        if (length == 0) return;
        // Runs arrive in ascending order, so comparing with the last one is enough. This joins the
        // right border of a row to the left border of the next, and the bottom of a plane to the
        // top of the following one.
        if (!runs.empty() && runs.back().start + runs.back().length == start) runs.back().length += length;
        else runs.push_back({start, length});
    };
    int64_t at = 0;
    // `at` runs on across planes and is advanced in the loop header, so the `continue` for full
    // border rows still moves it.
    for (int64_t k = 0; k < planes; ++k)
        for (int64_t r = 0; r < out_h; ++r, at += row_bytes) {
            if (r < pads[0] || r >= pads[0] + h) {
                add(at, row_bytes);
                continue;
            }
            add(at, checked_mul(pads[2], element));
            add(checked_add(at, checked_mul(checked_add(pads[2], w), element)), checked_mul(pads[3], element));
        }
    return runs;
}

// Mirrors the broadcast branch of write_border_zeros, the one place that reads `zero`; the two
// conditions have to change together.
bool border_needs_zero_element(Place to, const std::array<int64_t, 4>& pads) {
    return to.addr_type != native::CPU_COMMON_ADDR && (pads[0] > 0 || pads[1] > 0 || pads[2] > 0 || pads[3] > 0);
}

// Picks between one broadcast over the buffer and constant entries, by the destination's address
// type. The broadcast and the whole-buffer entry cover the interior too, so input copied there
// earlier would be overwritten.
void write_border_zeros(CommandCursor& cmds, Place to, Place zero, const Dims& view,
                        const std::array<int64_t, 4>& pads, int64_t element) {
    const std::vector<ByteRun> runs = border_runs(view, pads, element);
    if (runs.empty()) return;
    // the native library's elements are 16-bit: a run of n bytes is n / 2 of them
    constexpr int64_t unit = static_cast<int64_t>(sizeof(native::Element));
    // Counts the elements of the whole padded buffer over all planes, not of the border alone.
    const int64_t total = checked_mul(checked_mul(checked_mul(view[0], view[1]), checked_add(checked_add(view[2], pads[0]), pads[1])),
                                      checked_mul(checked_add(checked_add(view[3], pads[2]), pads[3]), element)) / unit;
    if (to.addr_type != native::CPU_COMMON_ADDR) {
        // The descriptors point at these locals, which therefore have to outlive the broadcast
        // call.
        const int32_t one = 1, count = native_int(total, "fill length");
        const native::CmdTensor source{zero.addr_type, native_int(zero.offset, "zero offset"), &one, 1, nullptr};
        const native::CmdTensor destination{to.addr_type, native_int(to.offset, "fill offset"), &count, 1, nullptr};
        native::CmdContent at = cmds.next();
        cmds.wrote(cmds.native().broadcast(source, destination, at));
        return;
    }
    // an entry's words: address type, offset, length, then two elements a word
    auto words = [](int64_t elements) { return 3 + (elements + 1) / 2; };
    int64_t run_words = 0, longest = 0;
    for (const ByteRun& r : runs) {
        run_words = checked_add(run_words, words(r.length / unit));
        longest = std::max(longest, r.length / unit);
    }
    // Compares the cost of one entry over everything with one entry per run. In the 4 x 4 example
    // of 16 elements, the whole takes 3 + 8 = 11 words, while runs of 5, 2 and 5 elements take 6 +
    // 4 + 6 = 16, so the whole wins. A tie also goes to the single entry.
    const bool whole = words(total) <= run_words;
    // All entries read from the front of this one buffer, so it needs only the length of the
    // longest.
    const std::vector<native::Element> zeros(static_cast<size_t>(whole ? total : longest), native::Element{0});
    // `start` is in bytes but `elements` counts 16-bit elements, hence the division by `unit` at
    // the call for runs.
    auto load = [&](int64_t start, int64_t elements) {
        const native::CmdVector entry{native::CPU_COMMON_ADDR, native_int(checked_add(to.offset, start), "zero offset"),
                                      static_cast<uint32_t>(native_int(elements, "zero length")), zeros.data()};
        cmds.native().constant(entry);
    };
    if (whole) {
        load(0, total);
        return;
    }
    for (const ByteRun& r : runs) load(r.start, r.length / unit);
}

void write_conv_command(CommandCursor& cmds, const ConvCommand& c) {
    const native::CmdArray4D input = array4d(c.input, c.input_dims, nullptr);
    const native::CmdArray4D filter = array4d({native::NPU_ADDR, -1}, c.filter_dims, c.filter_codes);
    const native::CmdArray4D output = array4d(c.output, c.output_dims, nullptr);
    // The native call gets a bare pointer without a length, so the count must agree with the
    // extents before it is handed over.
    if (static_cast<int64_t>(c.filter_count) != count_at_least_one(c.filter_dims) || !c.filter_codes)
        fail("[BUG] " + std::to_string(c.filter_count) + " filter values for " + dims_text(c.filter_dims));
    const std::array<int32_t, 4> strides = four(c.strides);
    native::CmdContent at = cmds.next();
    // An addend selects the command that convolves and adds in one step; `depthwise` then chooses
    // the variant within either pair.
    if (c.addend) {
        const native::CmdArray4D addend = array4d({native::NPU_ADDR, -1}, c.addend->dims, c.addend->codes.data());
        cmds.wrote(c.depthwise ? cmds.native().depthwise_conv2d_add(input, filter, strides.data(), addend, output, at)
                               : cmds.native().conv2d_add(input, filter, strides.data(), addend, output, at));
        return;
    }
    cmds.wrote(c.depthwise ? cmds.native().depthwise_conv2d(input, filter, strides.data(), output, at)
                           : cmds.native().conv2d(input, filter, strides.data(), output, at));
}

void write_pool_command(CommandCursor& cmds, const PoolCommand& c) {
    const native::CmdArray4D input = array4d(c.input, c.input_dims, nullptr);
    const native::CmdArray4D output = array4d(c.output, c.output_dims, nullptr);
    // Here `at` holds the four placement values; the command position is `content`.
    const std::array<int32_t, 4> window = four(c.window), strides = four(c.strides), at = four(c.placement);
    const native::CmdBiasInfo placement{at[0], at[1], at[2], at[3]};
    native::CmdContent content = cmds.next();
    cmds.wrote(cmds.native().pool(input, window.data(), strides.data(), output, c.mode, placement, content));
}

// Computes the convolution as a sum over filter taps: each tap multiplies the data matrix, one row
// per position of the padded frames and one column per input channel, by its own in_c x out_c
// weights. A 3 x 3 filter gives nine commands. The row flags tell each command which positions its
// tap reads.
MatmulRows write_conv_as_matmuls(CommandCursor& cmds, const ConvAsMatmuls& c) {
    if (c.input_nhwc.size() < 3 || c.filter_hwio.size() != 4 || c.output_nhwc.size() < 3)
        fail("[BUG] the matrix-multiply form reads NHWC shapes and an HWIO filter");
    const int64_t batch = c.input_nhwc[0], in_h = c.input_nhwc[1], in_w = c.input_nhwc[2];
    const int64_t kh = c.filter_hwio[0], kw = c.filter_hwio[1], in_c = c.filter_hwio[2], out_c = c.filter_hwio[3];
    const int64_t out_h = c.output_nhwc[1], out_w = c.output_nhwc[2];
    const auto& p = c.pads;
    // Padding positions count as rows: one 5 x 5 frame with pads of 1 has 49. batch_flags lays out
    // its flags over the same frames, so both must use the same pads.
    const int64_t data_rows = checked_mul(checked_mul(batch, checked_add(checked_add(p[0], p[1]), in_h)),
                                          checked_add(checked_add(p[2], p[3]), in_w));
    const int64_t tap = checked_mul(in_c, out_c);
    if (static_cast<int64_t>(c.weight_count) != checked_mul(checked_mul(kh, kw), tap) || !c.weight_codes)
        fail("[BUG] " + std::to_string(c.weight_count) + " weights for the filter " + dims_text(c.filter_hwio));
    const native::CmdMatrix data = matrix(c.input, data_rows, in_c);
    const native::CmdMatrix out = matrix(c.output, checked_mul(checked_mul(batch, out_h), out_w), out_c);
    for (int64_t i = 0; i < kh; ++i)
        for (int64_t j = 0; j < kw; ++j) {
            // HWIO order keeps the weights of a tap contiguous. With kw = 3, 4 input and 8 output
            // channels, tap (1, 2) starts at (3 + 2) * 32 = 160.
            const native::CmdMatrix weight =
                matrix({native::NPU_ADDR, -1}, in_c, out_c, c.weight_codes + (i * kw + j) * tap);
            // Dilation only moves where a tap begins: at dilation 2, tap (1, 2) starts at row 2,
            // column 4.
            const std::vector<uint8_t> flags = batch_flags({i * c.dilation_h, j * c.dilation_w, batch, out_h, out_w,
                                                            in_h, in_w, c.stride_h, c.stride_w, p[0], p[1], p[2], p[3]});
            native::CmdContent at = cmds.next();
            // The first tap must use the plain matmul, which sets the output; the later ones take
            // the output as their addend and write the sum back, so the order matters.
            cmds.wrote(i == 0 && j == 0
                           ? cmds.native().matmul(data, weight, out, at, flags.data(), c.compress)
                           : cmds.native().matmul_add(data, weight, out, out, at, flags.data(), c.compress));
        }
    // Positions per frame, without the batch and, for the input, without the padding.
    return {checked_mul(in_h, in_w), checked_mul(out_h, out_w)};
}

// Writes one independent product per batch entry. The steps are in bytes, except that inline
// weights advance by elements: with m = 2, k = 3, n = 4 and 2-byte elements, x moves by 12 bytes,
// the output by 16, and y by 24 bytes in memory or 12 elements of y_codes.
void write_matmul_pairs(CommandCursor& cmds, const MatmulPairs& p) {
    if (p.batch < 1) fail("[BUG] a batch matrix product of " + std::to_string(p.batch) + " matrices");
    const int64_t x_step = checked_mul(checked_mul(p.m, p.k), p.element);
    const int64_t y_elements = checked_mul(p.k, p.n), y_step = checked_mul(y_elements, p.element);
    const int64_t out_step = checked_mul(checked_mul(p.m, p.n), p.element);
    if (p.y_codes && static_cast<int64_t>(p.y_count) != checked_mul(p.batch, y_elements))
        fail("[BUG] " + std::to_string(p.y_count) + " weights for " + std::to_string(p.batch) + " matrices of " +
             std::to_string(p.k) + " x " + std::to_string(p.n));
    for (int64_t i = 0; i < p.batch; ++i) {
        const native::CmdMatrix x = matrix({p.x.addr_type, checked_add(p.x.offset, i * x_step)}, p.m, p.k);
        const native::CmdMatrix y = p.y_codes ? matrix({native::NPU_ADDR, -1}, p.k, p.n, p.y_codes + i * y_elements)
                                              : matrix({p.y.addr_type, checked_add(p.y.offset, i * y_step)}, p.k, p.n);
        const native::CmdMatrix out = matrix({p.output.addr_type, checked_add(p.output.offset, i * out_step)}, p.m, p.n);
        native::CmdContent at = cmds.next();
        // Passes no row flags, unlike the convolution form.
        cmds.wrote(cmds.native().matmul(x, y, out, at, nullptr, p.compress));
    }
}

}  // namespace npu::firstgen
