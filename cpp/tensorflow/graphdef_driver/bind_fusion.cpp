// Fusion: the patterns of fold_class_list through the shared fold loop.
#include "bind_module_names.hpp"
#include "bind_passes.hpp"

namespace npu::graphdef_driver {

py::list match_pattern(py::handle ops, py::handle pattern) { return driver::match_pattern(ops, pattern); }

void fuse_operators(Compile& c, py::handle graph_ops) {
    References references = c.references();
    c.hold_absorbed(driver::fuse_operators(graph_ops, name("fold_class_list"), references));
}

}  // namespace npu::graphdef_driver
