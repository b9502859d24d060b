/*
 * Each operator works out its own temporary size, in graph order.
 */
#include "passes.hpp"

namespace npu::passes {

void size_scratch(ir::CompileGraph& g, const Settings&) {
    for (ir::Operator* op : g.order()) op->acquire_tmp_size();
}

}  // namespace npu::passes
