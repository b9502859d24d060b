/*
 * Both orderings go through the same helper, passes::first_of_each_name, and differ only in the
 * name list and the role word they hand it.
 */
#include "roles.hpp"

#include "pipeline/passes/passes.hpp"

namespace npu::graphdef_driver {

OperatorList ordered_inputs(const OperatorList& selected, const std::vector<std::string>& input_order) {
    return passes::first_of_each_name(selected, input_order, "input");
}

OperatorList ordered_outputs(const OperatorList& selected, const std::vector<std::string>& output_names) {
    return passes::first_of_each_name(selected, output_names, "output copy");
}

}  // namespace npu::graphdef_driver
