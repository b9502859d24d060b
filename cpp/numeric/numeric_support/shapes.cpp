#include "shapes.hpp"

#include <cstddef>
#include <string>

#include "common/errors.hpp"
#include "common/shape_math.hpp"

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

namespace {

std::string shape_text(const Shape& shape) {
    std::string out = "[";
    for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

// `shape` reordered: entry i of the result is entry order[i] of the shape.
Shape reorder(const Shape& shape, std::initializer_list<size_t> order, const char* helper) {
    if (shape.size() != order.size())
        fail_value("[ERROR] " + std::string(helper) + " takes a shape of " + std::to_string(order.size()) +
                   " dimensions, not " + shape_text(shape));
    Shape out;
    out.reserve(shape.size());
    for (size_t axis : order) out.push_back(shape[axis]);
    return out;
}

}  // namespace

Shape nhwc_to_nchw(const Shape& shape) { return reorder(shape, {0, 3, 1, 2}, "nhwc_to_nchw"); }
Shape nchw_to_nhwc(const Shape& shape) { return reorder(shape, {0, 2, 3, 1}, "nchw_to_nhwc"); }
Shape nxc_to_ncx(const Shape& shape) { return reorder(shape, {0, 2, 1}, "nxc_to_ncx"); }
Shape ncx_to_nxc(const Shape& shape) { return reorder(shape, {0, 2, 1}, "ncx_to_nxc"); }

bool is_vector(const Shape& shape) {
    if (shape.size() < 2) return false;
    for (size_t i = 2; i < shape.size(); ++i)
        if (shape[i] != 1) return false;
    return true;
}

bool is_tensor(const Shape& shape) { return shape.size() >= 3; }

int large_operand_index(const Shape& in0_shape, const Shape& in1_shape) {
    const int large = count_at_least_one(in1_shape) > count_at_least_one(in0_shape) ? 1 : 0;
    const Shape& large_shape = large ? in1_shape : in0_shape;
    const Shape& small_shape = large ? in0_shape : in1_shape;
    bool fits = large_shape.size() == small_shape.size();
    for (size_t i = 0; fits && i < small_shape.size(); ++i)
        fits = small_shape[i] == 1 || small_shape[i] == large_shape[i];
    if (!fits)
        fail_value("[ERROR] operand shapes " + shape_text(in0_shape) + " and " + shape_text(in1_shape) +
                   " are not a large operand and one that broadcasts to it");
    return large;
}

}  // namespace npu::shapes
