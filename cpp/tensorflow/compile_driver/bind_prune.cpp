// Pruning, the dependency maps and the operators' own preparation passes.
#include "bind_passes.hpp"

namespace npu::compile_driver {

void remove_unused_const_ops(Compile& c) { c.remove_ops(driver::unused_constants(c.op_list())); }

void gen_tensor_dependency(Compile& c) {
    Dependencies dependencies = c.dependencies();
    References references = c.references();
    driver::build_dependencies(c.op_list(), dependencies, references);
}

void remove_no_dep_ops(Compile& c) {
    Dependencies dependencies = c.dependencies();
    c.remove_ops(driver::operators_without_readers(c.op_list(), dependencies));
}

// Every operator lays out its weights, then every operator sizes its scratch.
void prepare_operators(Compile& c) {
    const OpList ops = c.op_list();
    for (const Op& o : ops) op::update_weights(o);
    for (const Op& o : ops) op::acquire_tmp_size(o);
}

}  // namespace npu::compile_driver
