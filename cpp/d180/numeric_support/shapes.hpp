// Alignment, element counts and broadcasting over shapes (lists of dimensions).
#pragma once

#include <cstdint>
#include <vector>

namespace npu::shapes {

using Shape = std::vector<int64_t>;

int64_t floor_div(int64_t a, int64_t b);          // rounds toward negative infinity; b != 0
int64_t ceil_align(int64_t x, int64_t y);         // smallest multiple of y not below x
int64_t get_shape_num(const Shape& shape);        // element count; empty or zero-sized shapes count 1
Shape simplify_shape(const Shape& shape);         // without leading 1s, never empty
bool need_broadcast(const Shape& input_shape, const Shape& shape);
Shape get_broadcast_shape(const Shape& shape0, const Shape& shape1);  // fails with "broadcasting error"

}  // namespace npu::shapes
