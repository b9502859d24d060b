#include "value_folds.hpp"

#include <string>
#include <type_traits>

#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu::firstgen {
namespace {

// Whether two buffers hold the same elements (one shares the other's); never for empty ones.
bool same_buffer(const ir::Bulk& a, const ir::Bulk& b) {
    return a.visit([&](const auto& va) {
        using T = std::decay_t<decltype(*va.data())>;
        const ir::Values<T>* vb = b.as<T>();
        return va.size() > 0 && vb && vb->data() == va.data() && vb->size() == va.size();
    });
}

// Whether the host reads the buffer as it stands (its own element type, or booleans in
// bytes), so a view of it is the buffer itself.
bool read_in_place(const ir::Bulk& b) {
    const ir::ElementType type = b.element_type();
    return b.visit([&](const auto& v) {
        using T = std::decay_t<decltype(*v.data())>;
        return type == ir::natural_element_type<T>() || (type == ir::ElementType::Bool && std::is_same_v<T, uint8_t>);
    });
}

// numpy's text of a shape: "(2,3)", "(4,)", "()", an unknown entry "newaxis".
std::string shape_tuple(const FoldDims& shape) {
    std::string out = "(";
    for (size_t i = 0; i < shape.size(); ++i) out += (i ? "," : "") + (shape[i] < 0 ? "newaxis" : std::to_string(shape[i]));
    return out + (shape.size() == 1 ? ",)" : ")");
}

}  // namespace

ir::Bulk in_shape(const ir::Bulk& value, const FoldDims& shape) {
    int64_t known = 1;
    size_t unknown = shape.size();
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] >= 0) {
            known = checked_mul(known, shape[i]);
        } else if (unknown != shape.size()) {
            fail_value("can only specify one unknown dimension");
        } else {
            unknown = i;
        }
    }
    FoldDims dims = shape;
    const bool fits = unknown == shape.size() ? known == value.count() : known != 0 && value.count() % known == 0;
    if (!fits)
        fail_value("cannot reshape array of size " + std::to_string(value.count()) + " into shape " + shape_tuple(shape));
    if (unknown != shape.size()) dims[unknown] = value.count() / known;
    return value.reshaped(dims);
}

ir::Bulk transpose_fold(const ir::Bulk& value, const FoldDims& shape, const FoldDims& perm) {
    const ir::Bulk moved = ir::transposed(in_shape(value, shape), perm);
    if (same_buffer(moved, value) && read_in_place(value)) return flat(value);
    return kept_form(flat(moved));
}

ir::Bulk tile_fold(const ir::Bulk& value, const FoldDims& shape, const FoldDims& reps) {
    return kept_form(flat(ir::tiled(in_shape(value, shape), reps)));
}

ir::Bulk concat_fold(const std::vector<ir::Bulk>& values, const std::vector<FoldDims>& shapes, int64_t axis) {
    if (values.size() != shapes.size()) fail_value("[BUG] a join takes one shape per value");
    std::vector<ir::Bulk> parts;
    for (size_t i = 0; i < values.size(); ++i) parts.push_back(in_shape(values[i], shapes[i]));
    return kept_form(flat(ir::concatenated(parts, axis)));
}

}  // namespace npu::firstgen
