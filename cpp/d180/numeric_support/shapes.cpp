#include "shapes.hpp"

#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu::shapes {

int64_t floor_div(int64_t a, int64_t b) { return npu::floor_div(a, b); }

int64_t ceil_align(int64_t x, int64_t y) { return npu::ceil_align(x, y); }

int64_t get_shape_num(const Shape& shape) { return npu::shape_count(shape); }

Shape simplify_shape(const Shape& shape) {
    size_t first = 0;
    while (first < shape.size() && shape[first] == 1) ++first;
    if (first == shape.size()) return {1};
    return Shape(shape.begin() + static_cast<std::ptrdiff_t>(first), shape.end());
}

bool need_broadcast(const Shape& input_shape, const Shape& shape) {
    Shape padded;
    if (shape.size() > input_shape.size()) padded.assign(shape.size() - input_shape.size(), 1);
    padded.insert(padded.end(), input_shape.begin(), input_shape.end());
    for (size_t i = 0; i < shape.size(); ++i)
        if (i >= padded.size() || padded[i] != shape[i]) return true;
    return false;
}

Shape get_broadcast_shape(const Shape& shape0, const Shape& shape1) {
    return npu::broadcast_shape(shape0, shape1, "broadcasting error");
}

}  // namespace npu::shapes
