// What the PyTorch families' hook bodies share, over the IR operator: an input by its
// position, the dimensions of one output, the byte size of a tensor in the compile's
// element size. Plain C++; the host's Operation reads its shapes and inputs through these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "ir/operator.hpp"
#include "lowering/compile_context.hpp"

namespace npu::torch_ops {

using ir::Shape;

// The positions of an arithmetic operator's two operands: the large one and the small one
// (0 and 1, either way).
struct OperandPositions {
    int large = 0, small = 1;
};

// Input `index` of `op`; a missing one is refused, naming the operator.
inline ir::Operator& input_at(const ir::Operator& op, size_t index) {
    const std::vector<ir::Operator*> all = op.input_operators();
    if (index >= all.size())
        fail_index("list index out of range: " + op.name_ + " has " + std::to_string(all.size()) + " input operators");
    return *all[index];
}

// The dimensions of the one output that `op` holds itself: none yet reads as no dimension;
// a node of several outputs has no one output's dimensions.
inline Shape own_dims_of(const ir::Operator& op) {
    if (!op.output_shapes_.empty())
        fail_type("shape dimension must be an integer: " + op.name_ + " has a shape per output");
    return op.shape_ ? *op.shape_ : Shape{};
}
// The same of the operator that holds `op`'s shape (its alias target's where it shares it).
inline Shape dims_of(ir::Operator& op) { return own_dims_of(op.shape_owner()); }

using lower::tensor_bytes;

// Prepared at compile time: a resident constant with its own value from now on.
inline void mark_prepared(ir::Operator& op) {
    op.is_content_prepared_ = true;
    op.is_resident_ = true;
    op.ref_mode = ir::RefMode::NoRef;
}

// The one layout check of the channels-last families: a data input not held in the layout
// `required` (`transpose_dim` as recorded, none: the model's own order) is refused with
// `message`.
inline void check_layout(const std::string& message, const std::optional<Shape>& transpose_dim, const Shape& required) {
    if (!transpose_dim || *transpose_dim != required) fail(message);
}

// Dimension `dim` of a tensor of `rank` dimensions, counted from the end when negative, as
// PyTorch reads it; one outside is refused with PyTorch's words.
inline int64_t torch_dimension(int64_t dim, size_t rank) {
    const auto r = static_cast<int64_t>(rank);
    if (dim < -r || dim >= r)
        fail_index("Dimension out of range (expected to be in range of [" + std::to_string(-r) + ", " +
                   std::to_string(r - 1) + "], but got " + std::to_string(dim) + ")");
    return dim < 0 ? dim + r : dim;
}

// Whether every input's value is known at compile time.
inline bool inputs_known(const ir::Operator& op) {
    for (ir::Operator* in : op.input_operators())
        if (!in->is_content_prepared()) return false;
    return true;
}

}  // namespace npu::torch_ops
