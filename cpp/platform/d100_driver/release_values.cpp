/*
 * Lets every listed operator's value go in one pass, unless keep_graph is set.
 */
#include "back_end.hpp"
#include "value_release.hpp"

namespace npu::d100 {

void release_values(CompileRecord& r) {
    if (r.keep_graph) return;
    for (ir::Operator* op : r.graph.running_order().operators()) let_value_go(*op);
}

}  // namespace npu::d100
