// The shapes inference records for a value nobody knows while compiling, by PyTorch's own
// rules in their plain cases: such a record is made without running the operation on random
// examples (a decomposed GRU makes thousands of products and element-wise steps, each run
// of a small torch operation costing more than the record it gives). Each rule answers
// nothing outside its plain case (an empty dimension, a form torch refuses, numbers past
// 64 bits); the caller then runs torch, whose answer or refusal stands. Plain C++.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "torch/torch_layers/conv_checks.hpp"

namespace npu::torch_ops::record_shapes {

using Shape = std::vector<int64_t>;

inline bool all_positive(const Shape& s) {
    for (int64_t d : s)
        if (d <= 0) return false;
    return true;
}

// Two operands broadcast to one shape (add, sub, rsub, mul, div).
inline std::optional<Shape> broadcast(const Shape& a, const Shape& b) {
    if (!all_positive(a) || !all_positive(b)) return std::nullopt;
    FrameworkBroadcast f = framework_broadcast(a, b);
    if (f.mismatch) return std::nullopt;
    return f.shape;
}

// An untransposed convolution's parameters, one per spatial dimension.
struct Convolution {
    Shape stride, padding, dilation;
    int64_t groups = 1;
};

// The output of conv1d or conv2d of `data` [N, C, spatial...] with `weight`
// [O, C / groups, kernel...] and, when given, a bias of shape `bias` ([O]); each spatial
// size is conv_out_size's, which refuses a window past the padded data.
inline std::optional<Shape> convolution(const Shape& data, const Shape& weight, const std::optional<Shape>& bias,
                                        const Convolution& c) {
    if ((weight.size() != 3 && weight.size() != 4) || data.size() != weight.size() || !all_positive(data) ||
        !all_positive(weight))
        return std::nullopt;
    const size_t spatial = weight.size() - 2;
    if (c.stride.size() != spatial || c.padding.size() != spatial || c.dilation.size() != spatial || c.groups < 1)
        return std::nullopt;
    if (bias && (bias->size() != 1 || (*bias)[0] != weight[0])) return std::nullopt;
    try {
        if (checked_mul(weight[1], c.groups) != data[1] || weight[0] % c.groups != 0) return std::nullopt;
        Shape out{data[0], weight[0]};
        for (size_t i = 0; i < spatial; ++i)
            out.push_back(conv::conv_out_size("", data[2 + i], weight[2 + i], c.stride[i], c.padding[i], c.dilation[i]));
        return out;
    } catch (const Error&) {  // numbers past 64 bits, or a window torch refuses
        return std::nullopt;
    }
}

}  // namespace npu::torch_ops::record_shapes
