#include "weight_order.hpp"

#include <string>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "weight_layout.hpp"

namespace npu::instr {
namespace {

using Shape = std::vector<int64_t>;

struct Tag {
    const char* name;
    WeightOrder order;
};
constexpr Tag TAGS[] = {{"HWIO", WeightOrder::HWIO}, {"HWCM", WeightOrder::HWCM}, {"IO", WeightOrder::IO},
                        {"OIHW", WeightOrder::OIHW}, {"CMHW", WeightOrder::CMHW}, {"OI", WeightOrder::OI}};

int64_t dim(const Shape& shape, size_t i) {
    if (i >= shape.size()) fail_index("list index out of range: weight_shape has no entry " + std::to_string(i));
    return shape[i];
}

// Which source axis each axis of the generator's order takes: OIHW [o, i, h, w] -> [h, w, i, o],
// CMHW [c, m, h, w] -> [h, w, c, m], OI [o, i] -> [i, o].
std::vector<size_t> source_axes(WeightOrder order) {
    switch (order) {
        case WeightOrder::OIHW: return {2, 3, 1, 0};
        case WeightOrder::CMHW: return {2, 3, 0, 1};
        case WeightOrder::OI: return {1, 0};
        default: return {};
    }
}

}  // namespace

bool weight_order(std::string_view tag, WeightOrder& order) {
    for (const Tag& t : TAGS)
        if (tag == t.name) {
            order = t.order;
            return true;
        }
    return false;
}

Shape generator_shape(WeightOrder order, const Shape& shape) {
    const std::vector<size_t> axes = source_axes(order);
    if (axes.empty()) return shape;
    if (shape.size() > axes.size())
        fail_value("weight_shape " + list_text(shape) + " has " + std::to_string(shape.size()) +
                   " dimensions; its layout tag names " + std::to_string(axes.size()));
    Shape out;
    for (size_t a : axes) out.push_back(dim(shape, a));
    return out;
}

template <class T>
std::vector<T> to_generator_order(WeightOrder order, Shape& shape, const T* values, int64_t count) {
    layout::check_source_count(count, shape);
    const std::vector<size_t> axes = source_axes(order);
    const Shape out_shape = generator_shape(order, shape);
    if (axes.empty()) return std::vector<T>(values, values + count);
    // The source's strides, taken in the order of the generator's axes: the destination is
    // walked in order and each element read where it lies in the source.
    const size_t rank = axes.size();
    Shape source_stride(rank, 1);
    for (size_t a = rank - 1; a > 0; --a) source_stride[a - 1] = source_stride[a] * shape[a];
    Shape stride(rank);
    for (size_t a = 0; a < rank; ++a) stride[a] = source_stride[axes[a]];
    std::vector<T> out(static_cast<size_t>(count));
    Shape at(rank, 0);
    int64_t from = 0;
    for (int64_t to = 0; to < count; ++to) {
        out[static_cast<size_t>(to)] = values[from];
        for (size_t a = rank; a-- > 0;) {  // the next destination index, its source offset with it
            from += stride[a];
            if (++at[a] < out_shape[a]) break;
            from -= stride[a] * out_shape[a];
            at[a] = 0;
        }
    }
    shape = out_shape;
    return out;
}

template std::vector<float> to_generator_order(WeightOrder, Shape&, const float*, int64_t);
template std::vector<double> to_generator_order(WeightOrder, Shape&, const double*, int64_t);

}  // namespace npu::instr
