/*
 * Each operator works out its own cache size, in graph order, run through at_operator with the
 * caller's note.
 */
#include "passes.hpp"

namespace npu::passes {

void size_caches(ir::CompileGraph& g, const Settings&, FailureNote* note) {
    for (ir::Operator* op : g.order()) at_operator(*op, note, [&] { op->acquire_cache_size(); });
}

}  // namespace npu::passes
