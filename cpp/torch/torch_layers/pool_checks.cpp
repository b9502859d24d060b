#include "pool_checks.hpp"

#include <cmath>
#include <cstdint>

#include "common/errors.hpp"
#include "common/hardware_limits.hpp"
#include "op_support.hpp"
#include "common/shape_math.hpp"

namespace npu::torch_ops::pool {
namespace {

using limits::Limit;

// How a pooling kind names itself in its refusals.
struct WindowWords {
    const char* named;    // before the operator's name: "MaxPool operator "
    const char* padding;  // the refusal of padding, which names no operator
};

WindowWords words_of(WindowKind kind) {
    if (kind == WindowKind::Max) return {"[ERROR] MaxPool operator ", "[ERROR] MaxPool operator does not support padding!"};
    return {"[ERROR] AvgPool2d operator ", "[ERROR] AvgPool2d operator does not support padding!"};
}

bool two_entries(const Shape& s, int64_t a, int64_t b) { return s.size() == 2 && s[0] == a && s[1] == b; }

}  // namespace

WindowPool check_window_pool(WindowKind kind, const std::string& op_name, const Shape& in, const Shape& kernel,
                             const Shape& stride, const Shape& padding, const Shape& dilation) {
    const WindowWords w = words_of(kind);
    const std::string named = w.named + op_name;
    if (in.size() != 4) fail(named + ": input shape must be 4 dimensions.");
    if (!two_entries(padding, 0, 0)) fail(w.padding);
    const auto& side = limits::row(Limit::PoolSide);
    const std::string range = named + ": kernel size must be within the range [" + std::to_string(side.low) + ", " +
                              std::to_string(side.high) + "].";
    if (kernel.size() != 2) fail(range);
    for (int64_t k : kernel) limits::check(Limit::PoolSide, k, range);
    const int64_t kh = kernel[0], kw = kernel[1];
    if (kind == WindowKind::Average && kh == 1 && kw == 1)
        fail(named + ": kernel size should not be both equat to 1");
    WindowPool out;
    out.stride = stride.empty() ? kernel : stride;
    if (out.stride != kernel) fail(named + ": kernel size must be equal to stride size.");
    const int64_t h = in[1], wd = in[2];
    if (h % kh != 0 || wd % kw != 0)
        fail(named + ": input size i_h(i_w) must be divisible by kernel size k_h(k_w)!i_h=" + std::to_string(h) +
             ", k_h=" + std::to_string(kh) + " | i_w=" + std::to_string(wd) + ", k_w=" + std::to_string(kw));
    if (kind == WindowKind::Max && !two_entries(dilation, 1, 1))
        fail(named + ": dilation size must be both equat to 1");
    out.out_shape = {in[0], h / kh, wd / kw, in[3]};
    return out;
}

Shape channels_last_dims(const Shape& model_shape) {
    const Shape& s = model_shape;
    return s.size() == 4 ? Shape{s[0], s[2], s[3], s[1]} : s;
}

void check_channels_last(const std::string& named, const std::string& op_name, const std::optional<Shape>& transpose_dim) {
    check_layout("[ERROR] " + named + " " + op_name + ": transpose_dim attribute is wrong!", transpose_dim, {0, 3, 1, 2});
}

Shape floor_pool_shape(const Shape& in, const Shape& kernel, const Shape& stride, const Shape& padding,
                       const Shape& dilation) {
    if (in.size() < 2) fail_index("list index out of range: a pooled input of " + list_text(in));
    auto entry = [](const Shape& p, size_t i, const char* what) {
        if (p.empty()) fail_value(std::string("[ERROR] a max pooling ") + what + " of no entry");
        return p[p.size() == 1 ? 0 : i];
    };
    Shape out = in;
    for (size_t i = 0; i < 2; ++i) {
        const int64_t k = entry(kernel, i, "kernel"), s = stride.empty() ? k : entry(stride, i, "stride");
        const int64_t span = in[in.size() - 2 + i] + 2 * entry(padding, i, "padding") - entry(dilation, i, "dilation") * (k - 1) - 1;
        if (s <= 0 || span < 0) fail_value("[ERROR] a max pooling window of " + std::to_string(k) + " by stride " +
                                           std::to_string(s) + " over " + list_text(in));
        out[in.size() - 2 + i] = span / s + 1;
    }
    return out;
}

void check_ceil_mode_shape(const std::string& node_name, const Shape& floor_shape, const Shape& ceil_shape) {
    if (floor_shape != ceil_shape)
        fail("[ERROR] The aten::max_pool2d node " + node_name + " pools in ceil_mode to " + list_text(ceil_shape) +
             ", but the NPU MaxPool2d operator only computes the rounded-down shape " + list_text(floor_shape) + "!");
}

void check_adaptive_output_size(const Shape& in_shape, const std::optional<Shape>& output_size,
                                const std::string& output_text) {
    if (in_shape.size() < 2) fail_index("list index out of range");
    const int64_t h = in_shape[in_shape.size() - 2], w = in_shape.back();
    const std::vector<Shape> whole_axes = {{1, 1}, {1, w}, {h, 1}};
    for (const Shape& s : whole_axes)
        if (output_size && *output_size == s) return;
    fail("[ERROR] NPU compiler does not support adaptive_avg_pool2d with output_size = " + output_text + ".");
}

Shape adaptive_reduced_axes(const std::string& op_name, const Shape& output_size) {
    if (output_size.size() == 2) {
        const bool one_h = output_size[0] == 1, one_w = output_size[1] == 1;
        if (one_h && one_w) return {1, 2};
        if (one_h) return {1};
        if (one_w) return {2};
    }
    fail("[ERROR] AdaptiveAvgPool2d operator " + op_name + ": output_size " + list_text(output_size) +
         " is no mean over whole axes; only [1, 1], [1, w] and [h, 1] are supported.");
}

int64_t upsample_factor(const std::string& node_name, const std::vector<double>& factors,
                        const std::string& factors_text, size_t rank) {
    if (factors.size() < 2) fail_index("list index out of range");
    if (factors[0] != factors[1])
        fail("[ERROR] The NPU UpSampleNearest operator only supports the same scale factor for height (h) and width "
             "(w), but the current scale_factor is " + factors_text + ".");
    if (rank != 4) fail("[ERROR] The input of NPU UpSampleNearest operator only supports four-dimensions tensor!");
    const double s = factors[0];
    if (!(s >= 1) || s != std::floor(s) || s >= 9.2e18)  // whole, and within 64 bits
        fail("[ERROR] The NPU UpSampleNearest operator " + node_name +
             " only supports a whole scale factor of 1 or more, but the current scale_factor is " + factors_text + ".");
    return static_cast<int64_t>(s);
}

void check_upsample_batch(const std::string& op_name, int64_t n, int64_t h, int64_t s) {
    const int64_t matrices = checked_mul(checked_mul(s, n), h);
    limits::check(Limit::Batch, matrices,
                  "[ERROR] NPU Compiler does not support UpSampleNearest Operator " + op_name +
                      ".scale_factor * batch * h = " + std::to_string(matrices) + " (scale_factor * batch * h must be less than " +
                      std::to_string(limits::high(Limit::Batch) + 1) + ")!");
}

}  // namespace npu::torch_ops::pool
