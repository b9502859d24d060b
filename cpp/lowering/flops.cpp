/*
 * Counts operator FLOPs from shapes alone, either directly from element counts or by unpacking the
 * shapes into the arguments of the flops formulas. Shape entries that are picked by position go
 * through entry(), so a shape with too few dimensions fails instead of being read past its end.
 * Convolution and pooling share output_dims, which hides the layout from the formulas.
 */
#include "flops.hpp"

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "costs/flop_count/flops.hpp"

namespace npu::lower {
namespace {

int64_t entry(const Shape& s, size_t i) {
    if (i >= s.size()) fail_index("list index out of range");
    return s[i];
}

// The output's batch, height, width and channels by layout.
flops::OutputDims output_dims(const Shape& out, const std::string& layout) {
    const bool nhwc = layout == "NHWC";
    if (!nhwc && layout != "NCHW") fail_value("Unsupported data format!");
    // Both layouts give the same order: NHWC [1, 20, 30, 8] and NCHW [1, 8, 20, 30] each become
    // batch 1, height 20, width 30, channels 8.
    return {entry(out, 0), entry(out, nhwc ? 1 : 2), entry(out, nhwc ? 2 : 3), entry(out, nhwc ? 3 : 1)};
}

}  // namespace

int64_t per_element_flops(const Shape& input) { return count_at_least_one(input); }

int64_t rsqrt_flops(const Shape& input) { return checked_mul(count_at_least_one(input), 2); }

int64_t broadcast_flops(const Shape& a, const Shape& b) {
    // The count is over the broadcast result, not either input: [4, 1] with [1, 5] gives [4, 5],
    // so 20.
    return count_at_least_one(broadcast_shape(a, b, "[ERROR] Broadcasting error"));
}

int64_t squared_difference_flops(const Shape& a, const Shape& b) { return checked_mul(broadcast_flops(a, b), 2); }

int64_t matmul_flops(const Shape& data, const Shape& weight, bool bias) {
    // K comes from the data's second dimension; the weight's first is not compared with it here.
    return flops::matmul(entry(data, 0), entry(data, 1), entry(weight, 1), bias);
}

int64_t conv_flops(const Shape& filter, const Shape& out_shape, const std::string& layout, bool depthwise, bool bias) {
    const flops::OutputDims dims = output_dims(out_shape, layout);
    const flops::Shape f{entry(filter, 0), entry(filter, 1), entry(filter, 2), entry(filter, 3)};
    return depthwise ? flops::ds_conv2d(f, dims, bias) : flops::conv2d(f, dims, bias);
}

int64_t pool_flops(const Shape& out_shape, const std::string& layout, int64_t pool_height, int64_t pool_width) {
    return flops::pool(output_dims(out_shape, layout), pool_height, pool_width);
}

int64_t reduce_flops(const Shape& input, const std::vector<int64_t>& axes) { return flops::reduce(input, axes); }

}  // namespace npu::lower
