#include "shapes.hpp"

#include <cstddef>

namespace npu::shapes {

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

}  // namespace npu::shapes
