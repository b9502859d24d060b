// Shapes and compile-time values of the first generation's views (ExpandDims, Squeeze,
// Reshape) and shape operators (Range). Plain C++; every refusal names the node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>


namespace npu::firstgen {

using Dims = std::vector<int64_t>;

// The input's shape with a 1 inserted before position `axis` (rank + 1 + axis for a
// negative axis), placed as the host's list insertion places it: past either end, at it.
Dims expand_dims_shape(const Dims& shape, int64_t axis);

// The input's shape without the dimensions `squeeze_dims` lists (negative: from the end),
// or without every dimension of size 1 when it lists none. A listed dimension that is not
// 1, or lies outside the rank, is refused.
Dims squeeze_shape(const Dims& shape, const Dims& squeeze_dims, const std::string& node);

// "[2, 6]": a list as the host writes it.
std::string dims_text(const Dims& dims);

// A shape constant holds whole numbers by its TensorFlow type (ir::tensor::DataType): one
// of a floating or boolean type, whose values would be read as sizes, is refused naming
// the node, the constant and its type.
void require_integral_shape(const std::string& node, const std::string& type, const std::string& operand,
                            int64_t dtype);

// The shape a Reshape to `requested` gives an input of `in_shape` (one -1 takes the rest);
// counts that do not agree are refused with the node's shape-size message.
Dims reshape_shape(const Dims& in_shape, const Dims& requested, const std::string& node);

// The longest Range: one address space of 16-bit elements.
constexpr int64_t MAX_RANGE = 0x10000000 / 2;

// start, start + delta, ... before `limit`. Bounds and step must be whole numbers and the
// step not 0: the node's Range is refused otherwise.
Dims range_values(double start, double limit, double delta, const std::string& node);

}  // namespace npu::firstgen
