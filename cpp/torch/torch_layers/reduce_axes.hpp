// The axes of PyTorch's sum and mean, in plain C++: the reduced axes of the tensor as the
// NPU holds it (negative axes counted from the end, a channels-last input's axes mapped
// through its layout permutation, sorted), the output shape, the folded passes the
// reduce command runs, and the layout permutation the output carries on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace npu::torch_ops::reduce {

using Axes = std::vector<int64_t>;
using Shape = std::vector<int64_t>;

// Refuses an input of more than four axes.
void check_rank(const std::string& op_name, const Shape& in);

// The reduced axes of an input of `rank` axes, ascending: every axis when `dim` is none;
// otherwise `dim` with negative entries counted from the end, each mapped through
// `input_transpose_dim` when the input is held channels last (`ns_input`). An empty list,
// an axis out of range or named twice is refused naming the operator.
Axes reduced_axes(const std::string& op_name, const std::optional<Axes>& dim, size_t rank, bool ns_input,
                  const std::optional<Axes>& input_transpose_dim);

// The output shape: the reduced axes kept as 1 (`keepdim`) or dropped.
Shape output_shape(const Shape& in, const Axes& axes, bool keepdim);

// The passes of the reduce command: the input folded around the reduced axes and the
// folded axes, the highest first (one pass each). Where a folded run holds more elements
// than one reduce command takes, one pass per reduced axis of the input instead.
struct Passes {
    Shape shape;
    Axes axes;
};
Passes reduce_passes(const Shape& in, const Axes& axes);

// The layout permutation of an output without the reduced axes that a channels-last
// input of `rank` axes leaves (3 or 4 axes; `axes` ascending): none for any other rank,
// and none when every axis is reduced, which leaves no axis to carry a layout.
std::optional<Axes> reduce_transpose_dim(size_t rank, const Axes& axes);

// The output's layout permutation: the input's when the reduced axes stay (`keepdim`),
// none when the operator works in the model's own layout (`own_format_same`), otherwise
// reduce_transpose_dim's.
std::optional<Axes> output_transpose_dim(bool keepdim, bool own_format_same, const std::optional<Axes>& input_transpose_dim,
                                         size_t rank, const Axes& axes);

}  // namespace npu::torch_ops::reduce
