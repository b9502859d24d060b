#include <algorithm>

#include "common/shape_math.hpp"
#include "passes.hpp"

namespace npu::passes {

void refuse_empty_outputs(ir::CompileGraph& g) {
    for (ir::Operator* op : g.order()) {
        const std::optional<ir::Shape>& shape = op->shape_;
        if (!shape || op->is_content_prepared() || std::find(shape->begin(), shape->end(), 0) == shape->end())
            continue;
        fail("[ERROR] " + op->name_ + " " + op->type_ + " output shape " + list_text(*shape) +
             " holds no elements: an empty tensor cannot be computed on the NPU");
    }
}

}  // namespace npu::passes
