#include <algorithm>

#include "common/shape_math.hpp"
#include "passes.hpp"

namespace npu::passes {
namespace {

// The joins, whose copies pass over an input that holds nothing.
bool joins(const ir::Operator& op) { return op.type_ == "Concat" || op.type_ == "ConcatV2" || op.type_ == "Pack"; }

// Whether an empty tensor computed at run time reaches what computes or delivers it: a
// model output, no reader at all, or a reader that is not a join.
bool read_as_values(ir::Operator& op, const std::vector<std::string>& outputs) {
    if (std::find(outputs.begin(), outputs.end(), op.name_) != outputs.end()) return true;
    const std::vector<ir::Operator*> readers = op.output_operators();
    if (readers.empty()) return true;
    return std::any_of(readers.begin(), readers.end(), [](const ir::Operator* r) { return !joins(*r); });
}

}  // namespace

void refuse_empty_outputs(ir::CompileGraph& g, const std::vector<std::string>& outputs) {
    for (ir::Operator* op : g.order()) {
        const std::optional<ir::Shape>& shape = op->shape_;
        if (!shape || op->is_content_prepared() || std::find(shape->begin(), shape->end(), 0) == shape->end())
            continue;
        if (!read_as_values(*op, outputs)) continue;
        fail("[ERROR] " + op->name_ + " " + op->type_ + " output shape " + list_text(*shape) +
             " holds no elements: an empty tensor cannot be computed on the NPU");
    }
}

}  // namespace npu::passes
