/*
 * Turns the compile graph's operators into vectors of plain pointers, which hold no reference of
 * their own, taken from the list, the running order or a step's noted placements.
 */
#include "compile_record.hpp"

#include "common/pointer_map.hpp"

namespace npu::d100 {

std::vector<firstgen::Operator*> listed_operators(const firstgen::FirstGenCompile& graph) {
    std::vector<firstgen::Operator*> out;
    out.reserve(graph.size());
    for (const ir::OpRef& op : graph.listed()) out.push_back(&firstgen::firstgen_operator(*op));
    return out;
}

std::vector<firstgen::Operator*> in_running_order(const firstgen::FirstGenCompile& graph) {
    // Membership is looked up in a set because the running order may also hold unlisted operators,
    // which are skipped.
    PointerSet<const ir::Operator> listed;
    listed.reserve(graph.size());
    for (const ir::OpRef& op : graph.listed()) listed.insert(op.get());
    std::vector<firstgen::Operator*> order;
    for (ir::Operator* op : graph.running_order().operators())
        if (listed.contains(op)) order.push_back(&firstgen::firstgen_operator(*op));
    return order;
}

std::vector<firstgen::Operator*> Placements::placed() {
    std::vector<firstgen::Operator*> made;
    for (firstgen::Placement& p : noted_.take()) {
        // Only a placement after an anchor reaches the output marks; the others are just returned.
        if (p.after && p.anchor) outputs_.placed_after(*p.op, *p.anchor);
        made.push_back(&firstgen::firstgen_operator(*p.op));
    }
    return made;
}

}  // namespace npu::d100
