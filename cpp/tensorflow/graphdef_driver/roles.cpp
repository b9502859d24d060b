#include "roles.hpp"

#include <unordered_set>

#include "pipeline/passes/passes.hpp"

namespace npu::graphdef_driver {

OperatorList ordered_inputs(const OperatorList& selected, const std::vector<std::string>& input_order) {
    return passes::first_of_each_name(selected, input_order, "input");
}

OperatorList ordered_outputs(const OperatorList& selected, const std::vector<std::string>& output_names) {
    return passes::first_of_each_name(selected, output_names, "output copy");
}

OperatorList outputs_to_copy(const OperatorList& ops, const std::vector<std::string>& output_names) {
    const std::unordered_set<std::string> outputs(output_names.begin(), output_names.end());
    OperatorList selected;
    for (ir::Operator* op : ops)
        if (outputs.count(op->name_)) selected.push_back(op);
    return selected;
}

}  // namespace npu::graphdef_driver
