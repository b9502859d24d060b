#include "shapes.hpp"

#include "common/errors.hpp"

namespace npu::shapes {

int64_t floor_div(int64_t a, int64_t b) {
    if (b == 0) fail_zero_division("integer division or modulo by zero");
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

int64_t ceil_align(int64_t x, int64_t y) {
    int64_t sum;
    if (__builtin_add_overflow(x, y - 1, &sum)) fail_overflow("ceil_align: value out of range");
    int64_t out;
    if (__builtin_mul_overflow(floor_div(sum, y), y, &out)) fail_overflow("ceil_align: value out of range");
    return out;
}

int64_t get_shape_num(const Shape& shape) {
    if (shape.empty()) return 1;
    int64_t num = shape[0];
    for (size_t i = 1; i < shape.size(); ++i)
        if (__builtin_mul_overflow(num, shape[i], &num)) fail_overflow("element count of the shape does not fit 64 bits");
    return num == 0 ? 1 : num;
}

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
    const bool first_longer = shape0.size() >= shape1.size();
    const Shape& a = first_longer ? shape0 : shape1;
    const Shape& b = first_longer ? shape1 : shape0;
    const size_t d = a.size() - b.size();
    Shape result(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(d));
    for (size_t i = 0; i < b.size(); ++i) {
        const int64_t x = a[i + d], y = b[i];
        result.push_back(x > y ? x : y);
        if (x != y && x != 1 && y != 1 && x != 0 && y != 0) fail_value("broadcasting error");
    }
    return result;
}

}  // namespace npu::shapes
