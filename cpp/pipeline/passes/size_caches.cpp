#include "passes.hpp"

namespace npu::passes {

void size_caches(ir::CompileGraph& g, const Settings&) {
    for (ir::Operator* op : g.order()) op->acquire_cache_size();
}

}  // namespace npu::passes
