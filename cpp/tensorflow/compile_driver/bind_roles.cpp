// Roles on the driver: the ordered inputs and outputs of the plain roles (roles.hpp) over
// the driver's operators; "const" is the shared pass's.
#include "bind_passes.hpp"
#include "roles.hpp"

namespace npu::compile_driver {

OpList input_operators(const Compile& c, const OpList& ops) {
    return driver::linked_ops(model_inputs(driver::ir_operators(ops), c.settings().sorted_input_names));
}

OpList output_operators(const Compile& c) {
    return driver::linked_ops(model_outputs(driver::ir_operators(c.op_list()), c.settings().output_names));
}

}  // namespace npu::compile_driver
