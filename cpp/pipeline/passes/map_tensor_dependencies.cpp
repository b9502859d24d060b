#include "alias_targets.hpp"
#include "passes.hpp"

namespace npu::passes {

void map_tensor_dependencies(ir::CompileGraph& g, const Settings&, DependencyMaps& maps) {
    const OperatorList ops = g.order();
    for (ir::Operator* op : ops)
        for (ir::Operator* input : op->input_operators()) maps.add(*op, *input);
    for (ir::Operator* op : ops)
        if (op->ref_mode != ir::RefMode::NoRef) maps.merge(tensor_owner(*op), *op);
}

}  // namespace npu::passes
