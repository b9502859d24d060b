// Fusion: the patterns of fold_class_list through the shared fold loop.
#include "bind_module_names.hpp"
#include "bind_passes.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::graphdef_driver {

py::list match_pattern(py::handle ops, py::handle pattern) { return driver::match_pattern(ops, pattern); }

void fuse_operators(Compile& c, py::handle graph_ops) {
    // The outputs the model names take their role first: a fold keeps what the user reads
    // (an absorbed convolution, a batch norm's parameter), and the roles pass gives it again.
    passes::assign_io_roles({}, passes::named_operators(driver::ir_operators(op_list(graph_ops)), c.settings().output_names),
                            ir::IoRole::Out);
    References references = c.references();
    c.hold_absorbed(driver::fuse_operators(graph_ops, name("fold_class_list"), references));
}

}  // namespace npu::graphdef_driver
