/*
 * Works out output shapes, padding amounts, filter orderings and per-cell flag maps for
 * convolution, pooling and Pad nodes. conv_shape and pool_shape share one path: they turn the data
 * format into axis indices, check the four-entry attributes against them, then run window_axis for
 * height and again for width. Filters arrive as height, width, input channels, output channels,
 * and filter_transfer reorders them so that each height by width plane is contiguous. Pad amounts
 * are listed top, bottom, left, right. The functions keep no state between calls, and refused
 * arguments end in fail or fail_value instead of a returned status.
 */
#include "conv_arith.hpp"

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "common/window_padding.hpp"
#include "firstgen/native_cmdlib/native_api.hpp"

namespace npu::firstgen {

// The match is exact and case-sensitive. No return follows the last line, so this relies on fail
// not returning.
PadMode pad_mode(const std::string& padding, const std::string& node, const std::string& type) {
    if (padding == "SAME") return PadMode::Same;
    if (padding == "VALID") return PadMode::Valid;
    fail("[ERROR] " + node + " " + type + " padding \"" + padding + "\" is not supported (SAME or VALID)");
}

// The three numbers index height, width and channel in a four-entry shape. Batch is entry 0 in
// both formats, which is why callers read input[0] directly.
Layout layout_of(const std::string& data_format, const std::string& node, const std::string& type) {
    if (data_format == "NHWC") return {true, 1, 2, 3};
    if (data_format == "NCHW") return {false, 2, 3, 1};
    fail("[ERROR] " + node + " " + type + " data format \"" + data_format + "\" is not supported (NHWC or NCHW)");
}

// Only an upper bound, and a stride equal to the limit passes. Zero and negative strides get
// through here and are refused by window_axis.
void check_stride_limit(const std::string& node, int64_t stride_h, int64_t stride_w) {
    if (stride_h > D100_LIMITS.max_stride || stride_w > D100_LIMITS.max_stride)
        fail("[ERROR] " + node + " strides H: " + std::to_string(stride_h) + ", W: " + std::to_string(stride_w) +
             " should not be larger than " + std::to_string(D100_LIMITS.max_stride));
}

// The window may span height and width only. Under NHWC {1, 2, 2, 1} passes, while {1, 1, 2, 2}
// fails because entry 3 is the channel; under NCHW the second one passes.
void check_window_attr(const std::string& node, const std::string& type, const char* attr, const Dims& values,
                       const Layout& l) {
    const std::string at = "[ERROR] " + node + " " + type + " " + attr + " " + dims_text(values);
    // Must come before the indexing on the next line.
    if (values.size() != 4) fail(at + " must have 4 entries");
    if (values[0] != 1 || values[l.c] != 1)
        fail(at + " must be 1 at the batch and channel entries (" + (l.nhwc ? "NHWC" : "NCHW") + ")");
    // values below 1 are refused by the window's axis, naming the axis
    for (int64_t v : values)
        if (v > INT32_MAX) fail(at + " must hold values of at most " + std::to_string(INT32_MAX));
}

std::pair<int64_t, int64_t> dilation_factors(const std::string& node, const std::string& type, const Dims& dilations,
                                             const Layout& l) {
    check_window_attr(node, type, "dilations", dilations, l);
    // Dilations do not go through window_axis as a value of their own, so the lower bound that
    // check_window_attr leaves open is closed here.
    for (int64_t v : dilations)
        if (v < 1) fail("[ERROR] " + node + " " + type + " dilations " + dims_text(dilations) + " must be at least 1");
    return {dilations[l.h], dilations[l.w]};
}

// Output extent and padding for one axis. The extent is the window after dilation, so callers
// widen the kernel before passing it in.
AxisWindow window_axis(int64_t input, int64_t extent, int64_t stride, PadMode mode, const std::string& node,
                       const char* axis) {
    const std::string at = "[ERROR] " + node + " " + axis;
    // Needs to precede the VALID formula, which divides by the stride.
    if (stride < 1) fail(at + " stride " + std::to_string(stride) + " must be at least 1");
    if (extent < 1) fail(at + " window " + std::to_string(extent) + " must be at least 1");
    if (input < 1) fail(at + " input extent " + std::to_string(input) + " must be at least 1");
    if (mode == PadMode::Same) {
        const WindowPadding p = same_padding(input, extent, stride);
        return {p.out, p.before, p.after};
    }
    // Without this check a slightly oversized window could still yield a result: input 2, window 3
    // and stride 2 give -1 / 2 = 0 in integer division, hence an output of 1.
    if (extent > input)
        fail(at + " VALID window " + std::to_string(extent) + " is larger than the input " + std::to_string(input));
    // Counts the windows that fit whole. Input 7, window 3, stride 2 gives 4 / 2 + 1 = 3; input 8
    // also gives 3, and its last element is not read.
    return {(input - extent) / stride + 1, 0, 0};
}

// Decides from type, format and filter alone whether conv_shape sets use_fc. A DilatedConv2D
// qualifies before its filter is looked at, and a depthwise type does not qualify.
bool optimized_by_fc(const std::string& type, const std::string& data_format, const Dims& filter) {
    if (type == "DilatedConv2D") return true;
    if (type != "Conv2D" || filter.size() != 4) return false;
    if (filter[0] == 1 && filter[1] == 1) return true;
    const int64_t in = filter[2], out = filter[3];
    // NHWC has the lower threshold: 8 input and 16 output channels with a 3x3 kernel qualify in
    // NHWC but not in NCHW, where both counts must reach 32.
    if (data_format == "NHWC" && in >= 5 && out >= 5) return true;
    return in >= 32 && out >= 32;
}

// Validates the request, then fills in the output shape in the node's own layout, the pads, and
// the flags for the steps around the convolution. The rank checks come first because the entries
// are indexed directly afterwards.
ConvShape conv_shape(const ConvRequest& r) {
    const std::string& n = r.name;
    // the node's type beside its name: TensorFlow names a graph's first convolution "Conv2D"
    if (r.input.size() != 4) fail("[ERROR] " + n + " " + r.type + " input0 shape error");
    if (r.filter.size() != 4) fail("[ERROR] " + n + " " + r.type + " input1 shape error");
    if (r.strides.size() != 4) fail("[ERROR] " + n + " strides must have 4 entries, not " + dims_text(r.strides));
    ConvShape s;
    const bool depthwise = r.type == "DepthwiseConv2dNative";
    if (!depthwise && r.type != "Conv2D" && r.type != "DilatedConv2D") fail("[BUG] Conv2DBase error: " + r.type);
    // a depthwise convolution reads channel-first data whatever its data format says
    const Layout l = depthwise ? Layout{false, 2, 3, 1} : layout_of(r.data_format, n, r.type);
    // For a depthwise node the channel index is 1 even if the format says NHWC, so input[1] is
    // what has to match the filter.
    if (r.input[l.c] != r.filter[2]) fail("[ERROR] " + n + " in channel error");
    const int64_t sh = r.strides[l.h], sw = r.strides[l.w];
    check_stride_limit(n, sh, sw);
    check_window_attr(n, r.type, "strides", r.strides, l);
    s.nhwc = l.nhwc ? 1 : 0;
    // Depthwise makes filter[3] outputs for each input channel: a filter of {3, 3, 8, 2} gives 16
    // output channels.
    const int64_t out_channel = depthwise ? checked_mul(r.filter[2], r.filter[3]) : r.filter[3];
    // dilation_factors reports such a value as an [ERROR] on the node; reaching this point with
    // one is reported as a [BUG].
    if (r.dilation_h < 1 || r.dilation_w < 1) fail("[BUG] " + n + " dilation must be at least 1");
    const PadMode mode = pad_mode(r.padding, n, r.type);
    const AxisWindow h = window_axis(r.input[l.h], dilated_extent(r.filter[0], r.dilation_h), sh, mode, n, "H");
    const AxisWindow w = window_axis(r.input[l.w], dilated_extent(r.filter[1], r.dilation_w), sw, mode, n, "W");
    s.pads = {h.before, h.after, w.before, w.after};
    s.shape = l.nhwc ? Dims{r.input[0], h.out, w.out, out_channel} : Dims{r.input[0], out_channel, h.out, w.out};
    // Shape and pads must be complete before this early return. The flags set further down keep
    // their initial values on this path.
    if (optimized_by_fc(r.type, r.data_format, r.filter)) {
        s.use_fc = true;
        return s;
    }
    // cpu_npu and padding_copy exclude each other. A multi-channel NHWC input takes the first
    // whatever its padding; otherwise SAME selects padding_copy by mode, even when the computed
    // pads are all zero.
    const int64_t in_channel = r.input[l.c];
    if (in_channel > 1 && l.nhwc)
        s.cpu_npu = true;
    else if (mode == PadMode::Same)
        s.padding_copy = true;
    s.need_expand = out_channel > 1 && l.nhwc;
    return s;
}

// Height and width are read from entries 2 and 3, so an NHWC shape has to be reordered before the
// call. An area equal to the limit passes.
void check_conv_output_area(const std::string& node, const std::string& op, const Dims& output_nchw) {
    if (checked_mul(output_nchw.at(2), output_nchw.at(3)) > D100_LIMITS.max_output_area)
        fail("[ERROR] " + node + " " + op + " can't support output height * width > " +
             std::to_string(D100_LIMITS.max_output_area) + ": " + dims_text(output_nchw));
}

// Places a backprop input, stretched by the stride, inside the plane that a stride-1 convolution
// with this kernel reduces to the wanted output.
SpreadAxis spread_axis(const std::string& node, const char* axis, int64_t in, int64_t stride, int64_t kernel,
                       int64_t out) {
    if (in < 1 || stride < 1 || kernel < 1 || out < 1)
        fail("[ERROR] " + node + " Conv2DBackpropInput " + axis + ": input " + std::to_string(in) + ", stride " +
             std::to_string(stride) + ", kernel " + std::to_string(kernel) + " and output " + std::to_string(out) +
             " must be positive");
    SpreadAxis a;
    // A stride-1 VALID window shortens an axis by kernel - 1, so that much is added to the output
    // extent.
    a.plane = checked_add(out, kernel - 1);
    // Elements sit stride apart with no gap after the last: input 4 at stride 2 spans 7.
    const int64_t span = checked_add(checked_mul(in - 1, stride), 1);
    if (span > a.plane)
        fail("[ERROR] " + node + " Conv2DBackpropInput " + axis + ": the input of " + std::to_string(in) +
             " stretched by stride " + std::to_string(stride) + " spans " + std::to_string(span) +
             ", more than the plane of " + std::to_string(a.plane));
    // Half of the leftover goes in front, rounded up. Input 4, stride 2, kernel 3, output 8 gives
    // plane 10, span 7 and offset 2. The cap matters for small kernels: with kernel 1 the plane is
    // 8 and the half is 1, but the offset becomes 0.
    a.offset = std::min((a.plane - span + 1) / 2, kernel - 1);
    return a;
}

// Rotates each plane by 180 degrees and swaps the two channel axes, so filter entry 2 becomes the
// outermost dimension of the result.
std::vector<double> transposed_filter(const Dims& shape, const double* values, size_t count) {
    // Runs first because it also validates the shape and the count, which the indexing below
    // depends on.
    const std::vector<double> turned = filter_transfer(shape, values, count, true, 1, 1);
    const int64_t results = shape[2], inputs = shape[3], plane = checked_mul(shape[0], shape[1]);
    std::vector<double> out(turned.size());
    for (int64_t i = 0; i < inputs; ++i)
        for (int64_t o = 0; o < results; ++o)
            std::copy_n(turned.begin() + (i * results + o) * plane, plane, out.begin() + (o * inputs + i) * plane);
    return out;
}

// Reorders the filter shape to output channels, input channels, height, width. The kernel limit
// applies to the dilated extents, so a small kernel can fail through its dilation; the channel
// counts are not checked here.
Dims conv_filter_dims(const std::string& node, const std::string& op, const Dims& filter_hwio, int64_t dilation_h,
                      int64_t dilation_w) {
    if (filter_hwio.size() != 4) fail("[ERROR] " + node + " " + op + " filter must have 4 dimensions");
    const Dims dims = {filter_hwio[3], filter_hwio[2], dilated_extent(filter_hwio[0], dilation_h),
                       dilated_extent(filter_hwio[1], dilation_w)};
    for (size_t i : {2, 3})
        if (dims[i] < 1 || dims[i] > D100_LIMITS.max_kernel)
            fail("[ERROR] " + node + " " + op + " can't support filter shape: " + dims_text(dims));
    return dims;
}

std::vector<double> filter_transfer(const Dims& shape, const double* values, size_t count, bool reverse,
                                    int64_t dilation_h, int64_t dilation_w) {
    if (shape.size() < 4) fail_value("filter_transfer: the filter shape " + dims_text(shape) + " has fewer than 4 entries");
    for (int64_t d : shape)
        if (d < 0) fail_value("filter_transfer: negative filter dimension in " + dims_text(shape));
    const int64_t s0 = shape[0], s1 = shape[1], s2 = shape[2], s3 = shape[3];
    const int64_t total = count_at_least_one(Dims(shape.begin(), shape.begin() + 4));
    // The count must match both the whole shape and its first four entries, so further entries are
    // accepted only if they leave the count unchanged.
    if (count_at_least_one(shape) != static_cast<int64_t>(count) || total != static_cast<int64_t>(count))
        fail_value("filter_transfer: " + std::to_string(count) + " values for the filter shape " + dims_text(shape));
    if (dilation_h < 1 || dilation_w < 1)
        fail_value("filter_transfer: dilation " + std::to_string(dilation_h) + ", " + std::to_string(dilation_w) +
                   " must be at least 1");
    const int64_t rows = dilated_extent(s0, dilation_h), cols = dilated_extent(s1, dilation_w);
    const int64_t plane = checked_mul(rows, cols);
    // An empty kernel axis forces the size to 0 instead of trusting a dilated extent computed from
    // 0. The 0.0 fill supplies the gaps between dilated taps.
    std::vector<double> out(static_cast<size_t>(checked_mul(checked_mul(s3, s2), s0 == 0 || s1 == 0 ? 0 : plane)), 0.0);
    for (int64_t a3 = 0; a3 < s3; ++a3)
        for (int64_t a2 = 0; a2 < s2; ++a2) {
            double* dst = out.data() + (a3 * s2 + a2) * plane;
            for (int64_t a0 = 0; a0 < s0; ++a0)
                for (int64_t a1 = 0; a1 < s1; ++a1) {
                    // Reversal changes where a value is read, not where it is written: with 3
                    // rows, destination row 0 reads source row 2.
                    const int64_t r0 = reverse ? s0 - 1 - a0 : a0, r1 = reverse ? s1 - 1 - a1 : a1;
                    // With dilation 2, source rows 0, 1, 2 land on rows 0, 2, 4. The source index
                    // varies fastest over a3, the destination over columns.
                    dst[a0 * dilation_h * cols + a1 * dilation_w] = values[((r0 * s1 + r1) * s2 + a2) * s3 + a3];
                }
        }
    return out;
}

// Marks each cell of the padded input by two facts: whether a strided tap lands on it, and whether
// it is padding or data. One frame is built and repeated per batch entry, so batch 0 gives an
// empty result.
std::vector<uint8_t> batch_flags(const TapFrame& f) {
    for (int64_t v : {f.begin_h, f.begin_w, f.batch, f.out_h, f.out_w, f.in_h, f.in_w, f.pad_top, f.pad_bottom,
                      f.pad_left, f.pad_right})
        if (v < 0) fail("[BUG] batch flags: negative extent");
    if (f.stride_h < 1 || f.stride_w < 1) fail("[BUG] batch flags: stride below 1");
    const int64_t frame_h = checked_add(checked_add(f.pad_top, f.pad_bottom), f.in_h);
    const int64_t frame_w = checked_add(checked_add(f.pad_left, f.pad_right), f.in_w);
    // The tap loop writes without bounds checks, so the last tap is tested here. With a frame of 5
    // rows, stride 2 and 3 taps, starting at row 0 ends on row 4 and passes; starting at row 1
    // would end on row 5 and fails. With no taps on an axis there is nothing to test.
    if (f.out_h > 0 && f.out_w > 0 &&
        (checked_add(f.begin_h, checked_mul(f.out_h - 1, f.stride_h)) >= frame_h ||
         checked_add(f.begin_w, checked_mul(f.out_w - 1, f.stride_w)) >= frame_w))
        fail("[BUG] batch flags: the tap at " + std::to_string(f.begin_h) + ", " + std::to_string(f.begin_w) +
             " reads outside the " + std::to_string(frame_h) + " x " + std::to_string(frame_w) + " frame");
    const int64_t plane = checked_mul(frame_h, frame_w);
    std::vector<uint8_t> frame(static_cast<size_t>(plane), native::BATCH_FLAGS_SKIP);
    auto border = [&](int64_t r, int64_t c) {
        return r < f.pad_top || r >= f.pad_top + f.in_h || c < f.pad_left || c >= f.pad_left + f.in_w;
    };
    for (int64_t r = 0; r < frame_h; ++r)
        for (int64_t c = 0; c < frame_w; ++c)
            if (border(r, c)) frame[r * frame_w + c] = native::BATCH_FLAGS_SKIP_ZERO;
    // Runs after the skip values are laid down, since it overwrites the tapped cells.
    for (int64_t j = 0; j < f.out_h; ++j) {
        const int64_t r = f.begin_h + j * f.stride_h;
        for (int64_t k = 0; k < f.out_w; ++k) {
            const int64_t c = f.begin_w + k * f.stride_w;
            frame[r * frame_w + c] = border(r, c) ? native::BATCH_FLAGS_NORMAL_ZERO : native::BATCH_FLAGS_NORMAL;
        }
    }
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(checked_mul(plane, f.batch)));
    for (int64_t n = 0; n < f.batch; ++n) out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// Follows the same route as conv_shape, but the channel count passes through unchanged and the
// data format is honoured for every request.
PoolShape pool_shape(const PoolRequest& r) {
    const std::string& n = r.name;
    if (r.input.size() != 4)
        fail("[ERROR] " + n + " MaxPool input0 shape error: rank " + std::to_string(r.input.size()) +
             ", where pooling takes rank 4");
    if (r.ksize.size() != 4 || r.strides.size() != 4)
        fail("[ERROR] " + n + " pooling window " + dims_text(r.ksize) + " and strides " + dims_text(r.strides) +
             " must have 4 entries");
    const Layout l = layout_of(r.data_format, n, "pooling");
    check_window_attr(n, "pooling", "ksize", r.ksize, l);
    check_window_attr(n, "pooling", "strides", r.strides, l);
    const PadMode mode = pad_mode(r.padding, n, "pooling");
    const AxisWindow h = window_axis(r.input[l.h], r.ksize[l.h], r.strides[l.h], mode, n, "H");
    const AxisWindow w = window_axis(r.input[l.w], r.ksize[l.w], r.strides[l.w], mode, n, "W");
    // the padded input the MCU step writes and the command reads has 32-bit extents
    for (const auto& [axis, input, window] : {std::tuple{"H", r.input[l.h], h}, std::tuple{"W", r.input[l.w], w}})
        if (checked_add(input, window.padding()) > INT32_MAX)
            fail("[ERROR] " + n + " pooling ksize " + dims_text(r.ksize) + " pads the input's " + axis + " of " +
                 std::to_string(input) + " to " + std::to_string(checked_add(input, window.padding())) +
                 ", more than " + std::to_string(INT32_MAX));
    PoolShape s;
    s.nhwc = l.nhwc ? 1 : 0;
    s.pads = {h.before, h.after, w.before, w.after};
    const int64_t channel = r.input[l.c];
    s.shape = l.nhwc ? Dims{r.input[0], h.out, w.out, channel} : Dims{r.input[0], channel, h.out, w.out};
    s.need_expand = channel > 1 && l.nhwc;
    // Goes by the actual amounts, not the mode: SAME that works out to no padding leaves this
    // false for NCHW.
    s.cpu_npu = h.padding() > 0 || w.padding() > 0 || s.need_expand;
    return s;
}

// Recasts a Pad of rank 1 to 4 as a four-entry view in which only the last two axes are padded.
// plan.shape keeps the original rank.
PadPlan pad_plan(const std::string& node, const Dims& input, const std::vector<std::array<int64_t, 2>>& pairs) {
    const int64_t r = static_cast<int64_t>(pairs.size());
    if (static_cast<int64_t>(input.size()) != r)
        fail("[ERROR] " + node + " Pad input_ops[1] error!: its paddings give " + std::to_string(r) +
             " pairs of amounts for data of rank " + std::to_string(input.size()) + ", where Pad takes one pair per axis");
    if (r < 1 || r > 4)
        fail("[ERROR] " + node + " Pad input_ops[1].shape[0] is " + std::to_string(r) + ", but only supports 1-4D");
    // a negative amount would make the copy write before its plane and shrink the output
    for (const auto& p : pairs)
        if (p[0] < 0 || p[1] < 0) fail("[ERROR] " + node + " Pad paddings must not be negative");
    // Comparing the sum with zero works only because negative amounts were refused above;
    // otherwise -1 and 1 would cancel out.
    auto padded = [&](size_t i) { return pairs[i][0] + pairs[i][1] != 0; };
    PadPlan plan;
    const Dims& s = input;
    if (r == 1) {
        plan.pads = {0, 0, pairs[0][0], pairs[0][1]};
        plan.view = {1, 1, 1, s[0]};
    } else if (r == 2) {
        plan.pads = {pairs[0][0], pairs[0][1], pairs[1][0], pairs[1][1]};
        plan.view = {1, 1, s[0], s[1]};
    } else if (r == 3) {
        if (padded(0)) fail("[ERROR] " + node + " Pad 3D only support pad dim[1,2]");
        plan.pads = {pairs[1][0], pairs[1][1], pairs[2][0], pairs[2][1]};
        plan.view = {1, s[0], s[1], s[2]};
    } else if (!padded(0) && !padded(1)) {
        plan.pads = {pairs[2][0], pairs[2][1], pairs[3][0], pairs[3][1]};
        plan.view = s;
    } else if (!padded(0) && !padded(3)) {
        // Padding on axes 1 and 2 with the last axis untouched: width and channel are folded into
        // one axis, so width amounts scale by the channel count. Data {1, 4, 5, 3} with width pads
        // 1 and 2 is viewed as {1, 1, 4, 15} with pads 3 and 6, and 3 + 15 + 6 = 24 matches the
        // output width 8 times 3 channels.
        plan.pads = {pairs[1][0], pairs[1][1], checked_mul(pairs[2][0], s[3]), checked_mul(pairs[2][1], s[3])};
        plan.view = {s[0], 1, s[1], checked_mul(s[2], s[3])};
    } else {
        // Reached when the batch axis is padded, or when axes 1 and 3 both are.
        fail("[ERROR] " + node + " Pad 4D only support NCHW and NHWC");
    }
    for (size_t i = 0; i < pairs.size(); ++i) plan.shape.push_back(checked_add(checked_add(pairs[i][0], s[i]), pairs[i][1]));
    return plan;
}

}  // namespace npu::firstgen
