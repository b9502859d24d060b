// Shape helpers of numeric_support beyond the shared shape arithmetic of
// common/shape_math.hpp (counting, alignment, broadcasting).
#pragma once

#include <cstdint>
#include <vector>

namespace npu::shapes {

using Shape = std::vector<int64_t>;

Shape simplify_shape(const Shape& shape);  // without leading 1s, never empty
bool need_broadcast(const Shape& input_shape, const Shape& shape);

}  // namespace npu::shapes
