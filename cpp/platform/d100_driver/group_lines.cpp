/*
 * Turns the planner's groups into text, one string per group in planner order: the heading, then
 * each operator's dump appended in turn with no separator added between them.
 */
#include "back_end.hpp"
#include "firstgen/group/group_rules.hpp"

namespace npu::d100 {

std::vector<std::string> group_lines(const firstgen::DevicePlanner& planner, bool nre) {
    std::vector<std::string> out;
    out.reserve(planner.groups().size());
    for (const firstgen::PlannedGroup* g : planner.groups()) {
        std::string text = firstgen::group_heading(g->index, g->state, nre);
        g->ops.for_each([&text](ir::Operator* op) { text += firstgen::firstgen_operator(*op).dump_text(); });
        out.push_back(std::move(text));
    }
    return out;
}

}  // namespace npu::d100
