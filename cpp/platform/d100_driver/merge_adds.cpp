/*
 * Fuses mergeable Adds with their partners, appending each fused operator to the graph's list.
 * What a merge consumes is gathered in one set, so a later Add already consumed is skipped, and
 * leaves the list and the running order together after the walk.
 */
#include "common/errors.hpp"
#include "common/pointer_map.hpp"
#include "pattern_stages.hpp"

namespace npu::d100 {

size_t merge_adds(CompileRecord& r) {
    PointerSet<const ir::Operator> material;
    size_t merged = 0;
    for (firstgen::Operator* add : listed_operators(r.graph)) {
        if (add->type_ != "Add" || material.contains(add) || !add->can_be_merged()) continue;
        auto [fused, pair] = add->merge();
        if (!fused) fail("[BUG] " + add->name_ + " answered that it merges, then made nothing");
        for (firstgen::Operator* gone : pair) {
            material.insert(gone);
            // Only the Add names the fused operator as its successor; the others removed name
            // none.
            r.outputs.removed(*gone, gone == add ? fused : nullptr);
        }
        r.graph.append(*fused);
        ++merged;
    }
    if (!merged) return 0;
    r.graph.remove_all(material);
    firstgen::OperatorOrder::Links& order = r.graph.running_order().edit();
    std::vector<ir::OpRef> ordered;
    for (ir::OpRef& op : order)
        if (!material.contains(op.get())) ordered.push_back(std::move(op));
    order = std::move(ordered);
    return merged;
}

}  // namespace npu::d100
