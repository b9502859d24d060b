// The plain arithmetic of the first generation's convolutions and poolings: output
// extents and paddings, the matrix-multiply decision, the weight order of the convolution
// commands (filter_transfer) and the per-row flags of the matrix-multiply form, with the
// d100's limits in one table. Plain C++; every refusal names the node.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "firstgen/ops/view_shapes.hpp"

namespace npu::firstgen {

// The operation types of the convolutions an Add merges into.
inline bool is_convolution_type(const std::string& type) {
    return type == "Conv2D" || type == "DepthwiseConv2dNative";
}

// What the d100's engines run, read by every shape and command hook that checks them.
struct D100Limits {
    int64_t max_stride;       // strides of a convolution, both included
    int64_t max_kernel;       // dilated filter height and width of a convolution command
    int64_t max_output_area;  // output height * width of one convolution command
};
inline constexpr D100Limits D100_LIMITS{20, 11, 65535};

enum class PadMode { Same, Valid };

// "SAME" or "VALID"; any other mode is refused naming the node and its type.
PadMode pad_mode(const std::string& padding, const std::string& node, const std::string& type);

// Height and width positions of a 4-D shape in `data_format` ("NHWC" or "NCHW"; any other
// is refused naming the node).
struct Layout {
    bool nhwc;
    size_t h, w, c;
};
Layout layout_of(const std::string& data_format, const std::string& node, const std::string& type);

// Refuses strides past what the commands step (D100_LIMITS.max_stride), naming the node.
void check_stride_limit(const std::string& node, int64_t stride_h, int64_t stride_w);

// A window attribute ("ksize", "strides") of a convolution or pooling node in the layout
// `l`: the engines slide over height and width alone, so the batch and channel entries
// are 1, and no entry exceeds the native library's 32-bit fields. Refused naming the node,
// its type and the attribute, before any command is written.
void check_window_attr(const std::string& node, const std::string& type, const char* attr, const Dims& values,
                       const Layout& l);

// The height and width factors of a convolution node's "dilations" in the layout `l`:
// 4 entries, 1 at the batch and channel entries (the engines dilate the window alone), each
// at least 1; refused naming the node.
std::pair<int64_t, int64_t> dilation_factors(const std::string& node, const std::string& type, const Dims& dilations,
                                             const Layout& l);

// A window sliding over one axis: the output extent and the zeros before and after.
struct AxisWindow {
    int64_t out = 0, before = 0, after = 0;
    int64_t padding() const { return before + after; }
};

// One axis of `input` elements under a window of `extent` (already dilated) moved by
// `stride`: TensorFlow's "SAME" (ceil(input / stride), the extra zero after) or "VALID"
// (the windows that fit). A stride below 1, an empty window, or a "VALID" window larger
// than the input is refused naming the node.
AxisWindow window_axis(int64_t input, int64_t extent, int64_t stride, PadMode mode, const std::string& node,
                       const char* axis);

// The shape step of a convolution (types "Conv2D", "DilatedConv2D",
// "DepthwiseConv2dNative"): what it computes and how it will be computed.
struct ConvRequest {
    std::string name, type, data_format, padding;
    Dims input, filter, strides;  // input and strides in the data format's order, filter HWIO (HWCM)
    int64_t dilation_h = 1, dilation_w = 1;
};
struct ConvShape {
    Dims shape;                    // the output, in the data format's order
    int64_t nhwc = 0;              // 1 for an NHWC "Conv2D"/"DilatedConv2D", else 0
    std::array<int64_t, 4> pads{};  // top, bottom, left, right
    bool use_fc = false;           // computed as one matrix multiply per filter tap
    bool cpu_npu = false;          // the MCU writes the padded channel-first input first
    bool padding_copy = false;     // the NPU copies the input into a zero-padded buffer first
    bool need_expand = false;      // a layout companion turns the channel-first output to NHWC
};
ConvShape conv_shape(const ConvRequest& r);

// Whether a convolution of `type` with `filter` (HWIO) is computed as matrix multiplies.
bool optimized_by_fc(const std::string& type, const std::string& data_format, const Dims& filter);

// The operand extents of the convolution command: the output's height * width within the
// limit, the dilated filter [out, in, height, width] within 1 .. the kernel limit (`op`
// names the command in the message: "Conv2D", "Conv2DAdd").
void check_conv_output_area(const std::string& node, const std::string& op, const Dims& output_nchw);

// One axis of a transposed convolution: the input, stretched by the stride, lies in a
// plane of `out` + `kernel` - 1 (where a stride-1 convolution by the turned filter gives
// `out` results) from `offset` on. The spare rows are split as TensorFlow's gradient of a
// convolution places them: the larger half before the input, at most `kernel` - 1. A plane
// smaller than the stretched input is refused.
struct SpreadAxis {
    int64_t plane = 0, offset = 0;
};
SpreadAxis spread_axis(const std::string& node, const char* axis, int64_t in, int64_t stride, int64_t kernel,
                       int64_t out);
// The transposed convolution's filter [kh, kw, result channels, input channels] turned by
// half a turn, as [result channel][input channel][row][column].
std::vector<double> transposed_filter(const Dims& shape, const double* values, size_t count);
Dims conv_filter_dims(const std::string& node, const std::string& op, const Dims& filter_hwio, int64_t dilation_h,
                      int64_t dilation_w);

// The filter's values (row-major over `shape`, 4 entries [s0, s1, s2, s3]) in the order
// of the convolution commands: s3 outermost, then s2, the kernel row and column; on
// request each kernel plane turned by half; with a dilation above 1 the taps spread apart
// with zeros ((s0 - 1) * dh + 1 rows, (s1 - 1) * dw + 1 columns).
std::vector<double> filter_transfer(const Dims& shape, const double* values, size_t count, bool reverse,
                                    int64_t dilation_h, int64_t dilation_w);

// The flags of the data-matrix rows of one filter tap (the native BATCH_FLAGS_* values):
// bit 0 set for a position some output reads through the tap, bit 1 for a position in the
// padding border; b frames of (p_t + p_b + i_h) x (p_l + p_r + i_w) in row-major order.
struct TapFrame {
    int64_t begin_h, begin_w, batch, out_h, out_w, in_h, in_w, stride_h, stride_w;
    int64_t pad_top, pad_bottom, pad_left, pad_right;
};
std::vector<uint8_t> batch_flags(const TapFrame& f);

// The shape step of a pooling: the output and paddings, and whether the MCU prepares the
// input (`cpu_npu`) and a layout companion follows (`need_expand`).
struct PoolRequest {
    std::string name, data_format, padding;
    Dims input, ksize, strides;  // in the data format's order
};
struct PoolShape {
    Dims shape;
    int64_t nhwc = 0;
    std::array<int64_t, 4> pads{};  // top, bottom, left, right
    bool cpu_npu = false, need_expand = false;
};
PoolShape pool_shape(const PoolRequest& r);

// The Pad of a 1-4-D tensor by `pairs` ([before, after] per dimension): its output, the
// amounts of the plane copy (top, bottom, left, right) and the [batch, channel, height,
// width] view the copy reads the input as. A 4-D tensor is padded as NCHW planes (height
// and width) or NHWC rows (height, and width times channels); other paddings, negative
// amounts and a pair count unequal to the rank are refused naming the node.
struct PadPlan {
    Dims shape, view;
    std::array<int64_t, 4> pads{};
};
PadPlan pad_plan(const std::string& node, const Dims& input, const std::vector<std::array<int64_t, 2>>& pairs);

}  // namespace npu::firstgen
