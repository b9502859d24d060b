// The convolutions' plans: the width-channel merge and the depthwise sequence's buffers.
#include "conv.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "lowering/stream_keys.hpp"

namespace npu::lower::ops {

// Works out shapes, sizes and addresses for two convolution rewrites and issues no command itself.
// The merge's shape and stride helpers do not test the window again, so they hold only for one
// this predicate accepted. The depthwise buffer sizes and operand addresses describe one layout,
// so both need the same output bytes and the same separate-output choice.
bool merges_width_channel(const MergeWindow& w) {
    // Testing the stride before the remainder makes a zero stride return false instead of dividing
    // by zero.
    return w.kernel_width == w.stride_width && w.stride_width > 0 && w.in_width % w.stride_width == 0 &&
           w.dilation_height == 1 && w.dilation_width == 1 && w.pad_left == 0 && w.pad_right == 0;
}

Shape merged_data_shape(const Shape& nhwc, int64_t kernel_width) {
    if (nhwc.size() != 4) fail_value("[BUG] a channels-last shape has 4 entries");
    // Width 6 with 3 channels under a kernel of 2 becomes width 3 with 6 channels.
    return {nhwc[0], nhwc[1], floor_div(nhwc[2], kernel_width), checked_mul(kernel_width, nhwc[3])};
}

Shape merged_filter_shape(const std::string& tag, const Shape& f) {
    if (f.size() != 4) fail_value("[BUG] a convolution filter has 4 entries");
    if (tag == "HWIO") return {f[0], 1, checked_mul(f[1], f[2]), f[3]};
    if (tag == "OIHW") return {f[0], checked_mul(f[3], f[1]), f[2], 1};
    fail("[BUG] no merged filter of layout " + tag);
}

ConvWindow merged_window(ConvWindow w) {
    w.stride_width = 1;
    return w;
}

DepthwiseBuffers depthwise_buffers(int64_t channels, int64_t multiplier, int64_t out_bytes, int64_t input_bytes,
                                   bool separate_out) {
    if (channels > 1) {
        // For 100 output and 300 input bytes this gives 400 of scratch and an output of 100; the
        // shared case below gives 100 and 300.
        if (separate_out) return {checked_add(out_bytes, input_bytes), out_bytes};
        return {out_bytes, std::max(input_bytes, out_bytes)};
    }
    return {multiplier > 1 ? out_bytes : 0, out_bytes};
}

DepthwiseOperands depthwise_operands(ir::Operator& op, ir::Operator& data, int64_t weight_addr, const Shape& in,
                                     const Shape& weight_hwcm, const Shape& out, bool use_bias, int64_t out_bytes) {
    if (in.size() != 4 || out.size() != 4) fail_value("[BUG] a depthwise input and output are channels-last shapes of 4 entries");
    if (weight_hwcm.size() != 4) fail_value("[BUG] a depthwise filter has 4 entries");
    // The output's role follows its reference chain: a result written into a graph
    // output's region lies in DATA_OUT.
    const std::string& role = op.io_type();
    const bool separate = role == "separate_out";
    DepthwiseOperands d;
    d.data_addr = operand_address(op, data);
    d.weight_addr = weight_addr;
    d.out_addr = role_address(role, op.data_addr);
    const int64_t channels = weight_hwcm[2], multiplier = weight_hwcm[3];
    if (channels > 1)
        d.planar_addr = separate ? scratch_address(op, out_bytes) : placed_address("DATA", op.data_addr);
    // Mirrors the cases where depthwise_buffers sizes a scratch; one channel with multiplier 1 has
    // none to address.
    if (channels > 1 || multiplier > 1) d.result_addr = scratch_address(op);
    d.in_shape = in;
    d.weight_shape = weight_hwcm;
    d.out_shape = out;
    d.use_bias = use_bias;
    return d;
}

}  // namespace npu::lower::ops
