// Shape helpers of numeric_support beyond the shared shape arithmetic of
// common/shape_math.hpp (counting, alignment, broadcasting).
#pragma once

#include <cstdint>
#include <vector>

namespace npu::shapes {

using Shape = std::vector<int64_t>;

Shape simplify_shape(const Shape& shape);  // without leading 1s, never empty
bool need_broadcast(const Shape& input_shape, const Shape& shape);

// Axis orders of the PyTorch operators: channels last (the NPU's) and channels first
// (the framework's), for 4-D [N, H, W, C] / [N, C, H, W] and 3-D [N, L, C] / [N, C, L]
// shapes. A shape of another rank is refused with a ValueError naming the helper.
Shape nhwc_to_nchw(const Shape& shape);
Shape nchw_to_nhwc(const Shape& shape);
Shape nxc_to_ncx(const Shape& shape);
Shape ncx_to_nxc(const Shape& shape);

// Operand shapes of the element-wise operators, channels first: a vector is
// [batch, size] or [batch, size, 1, ...] (entry 1 its size); a tensor has at least three
// dimensions (entry 1 its channels). Every vector of three or more dimensions is a tensor too.
bool is_vector(const Shape& shape);
bool is_tensor(const Shape& shape);

// Which of two operands of one rank is the large one: the one with more elements, the
// first on a tie. Gives the index (0 or 1) of the large operand; the shapes must
// broadcast to the large one, or a ValueError names both.
int large_operand_index(const Shape& in0_shape, const Shape& in1_shape);

}  // namespace npu::shapes
