/*
 * Works out the shape an input takes on the NPU with the permutation back to the model's axes, and
 * holds the fixed list of node kinds the driver records itself.
 */
#include "input_layout.hpp"

#include "common/errors.hpp"

namespace npu::torch_driver {
namespace {

std::string shape_text(const Shape& shape) {
    std::string out = "[";
    for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

}  // namespace

InputLayout input_layout(const std::string& name, const Shape& shape, bool channel_last) {
    // Runs before the layout is chosen, so a zero or negative dimension is refused in either
    // layout.
    for (int64_t d : shape)
        if (d < 1) fail("[ERROR] model input " + name + ": shape " + shape_text(shape) + " has a dimension below 1");
    if (!channel_last) return {shape, std::nullopt};
    // Entry i of the axis order names the held axis that becomes model axis i: [1, 3, 224, 224] is
    // held as [1, 224, 224, 3], and axes 0, 3, 1, 2 of that give 1, 3, 224, 224 again.
    if (shape.size() == 4) return {{shape[0], shape[2], shape[3], shape[1]}, Shape{0, 3, 1, 2}};
    if (shape.size() == 3) return {{shape[0], shape[2], shape[1]}, Shape{0, 2, 1}};
    fail("[ERROR] model input " + name + " is declared channel last, but its shape " + shape_text(shape) +
         " has neither 3 nor 4 dimensions");
}

const std::vector<std::string_view>& structural_kinds() {
    static const std::vector<std::string_view> kinds{"prim::Constant",   "prim::GetAttr",        "prim::ListConstruct",
                                                     "prim::ListUnpack", "prim::TupleConstruct", "prim::TupleUnpack"};
    return kinds;
}

bool is_structural_kind(std::string_view kind) {
    for (std::string_view k : structural_kinds())
        if (kind == k) return true;
    return false;
}

}  // namespace npu::torch_driver
