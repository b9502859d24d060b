// Pruning and the tensor dependency maps, through the shared passes.
#include "passes.hpp"

namespace npu::graphdef_driver {

void remove_unused_constants(Compile& c) { c.remove_ops(driver::unused_constants(c.op_list())); }

void build_dependencies(Compile& c) {
    Dependencies dependencies = c.dependencies();
    References references = c.references();
    driver::build_dependencies(c.op_list(), dependencies, references);
}

void remove_unneeded_operators(Compile& c) {
    Dependencies dependencies = c.dependencies();
    c.remove_ops(driver::operators_without_readers(c.op_list(), dependencies));
}

}  // namespace npu::graphdef_driver
