// The shape step (gen_shape) of the PyTorch pooling, reduction and nearest-upsampling
// operators over the IR operator and its input, in plain C++: the checks in their order,
// and the output's shape and size set on the operator. What the step hands on in the
// host's attributes (the stride, the reduced axes, the layout, the upsampling's
// intermediate shapes) it gives back; the classes write it, then check that a pooling's or
// upsampling's input is held channels last (pool::check_channels_last), so a refusal there
// leaves the shape and those attributes set (bind_ops_pool.cpp, bind_ops_reduce.cpp,
// bind_ops_views.cpp). The commands are pool_commands.hpp's.
#pragma once

#include <cstdint>
#include <optional>

#include "ir/operator.hpp"
#include "pool_checks.hpp"
#include "reduce_axes.hpp"
#include "upsample_plan.hpp"

namespace npu::torch_ops::shape_step {

using ir::Shape;

// An input's layout permutation (its `transpose_dim`); none when it holds no permutation.
using Layout = std::optional<Shape>;

// What a window pooling reads of its attributes (`dilation` only for the maximum).
struct WindowFields {
    Shape kernel, stride, padding, dilation;
};

// MaxPool2d and AvgPool2d: [n, h / k_h, w / k_w, c] of the channels-last input. Gives the
// stride the windows step by, the kernel where the model gave none.
Shape window_pool(ir::Operator& op, ir::Operator& data, pool::WindowKind kind, const WindowFields& f);

// AdaptiveAvgPool2d to [1, 1], [1, w] or [h, 1]: the mean over the whole axes the entries
// of 1 name, as reduce passes. Any other size is refused: an entry that is neither 1 nor
// the input's extent would leave the input's rows where the shape promises fewer.
struct Adaptive {
    reduce::Axes axes;  // the channels-last axes averaged: [1, 2], [1] or [2]
    reduce::Passes passes;
};
Adaptive adaptive_pool(ir::Operator& op, ir::Operator& data, const Shape& output_size);

// ReduceSum and ReduceMean over `dim` (none: every axis), the reduced axes kept as 1 with
// `keepdim`. `ns_input`: the input is held in the NPU's layout, its axes mapped through
// `input_layout`; `own_format_same`: the operator works in the model's own layout.
struct ReduceFields {
    std::optional<reduce::Axes> dim;
    bool keepdim = false;
};
struct Reduction {
    reduce::Axes axes;  // ascending, as the operator's `dim` from now on
    reduce::Passes passes;
    // The output's layout permutation: with `keepdim` the input's own (`keeps_input_layout`),
    // else the one its remaining axes carry (none where it has none to carry).
    bool keeps_input_layout = false;
    std::optional<reduce::Axes> layout;
};
Reduction reduction(ir::Operator& op, ir::Operator& data, const ReduceFields& f, bool ns_input, const Layout& input_layout,
                    bool own_format_same);

// UpSampleNearest by the whole factor `s`: the copies-and-transposes plan, [n, h * s, w * s, c].
upsample::Plan upsample(ir::Operator& op, ir::Operator& data, int64_t s);

}  // namespace npu::torch_ops::shape_step
