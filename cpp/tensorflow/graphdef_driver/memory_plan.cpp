// Memory planning: static, dynamic, activation-table and cache steps; the normal and the
// buddy plan (the smaller DATA space wins, the buddy plan on a tie), or the legacy method;
// then every alias is placed inside its target's buffer. The steps are the shared passes'
// (pipeline/passes); this file gives their order.
#include "host_names.hpp"
#include "passes.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::graphdef_driver {
namespace {

passes::MemoryGroups groups_of(Compile& c) {
    return passes::memory_groups(c.graph(), driver::ir_operators(input_operators(c)),
                                 driver::ir_operators(output_operators(c)));
}

// The steps after the tensors: tables, read-only data and caches.
void plan_tables(Compile& c, const passes::MemoryGroups& g, Planner& planner) {
    passes::place_activation_tables(g.other, planner);
    const passes::OperatorList all = c.graph().order();
    passes::place_read_only(all, planner, "const");
    passes::place_caches(all, planner);
}

void plan_steps(Compile& c, const passes::MemoryGroups& g, Planner& planner) {
    Dependencies dependencies = c.dependencies();
    for (const passes::OperatorList* group : {&g.inputs, &g.outputs, &g.constants})
        passes::place_static(*group, dependencies, planner);
    passes::place_dynamic(g.other, dependencies, planner);
    plan_tables(c, g, planner);
}

void plan_legacy(Compile& c, const passes::MemoryGroups& g, Planner& planner) {
    Dependencies dependencies = c.dependencies();
    for (const passes::OperatorList* group : {&g.inputs, &g.outputs, &g.constants, &g.other})
        passes::place_static(*group, dependencies, planner);
    plan_tables(c, g, planner);
}

}  // namespace

void place_static(Compile& c, const OpList& ops, Planner& planner) {
    Dependencies dependencies = c.dependencies();
    passes::place_static(driver::ir_operators(ops), dependencies, planner);
}

void place_dynamic(Compile& c, const OpList& ops, Planner& planner) {
    Dependencies dependencies = c.dependencies();
    passes::place_dynamic(driver::ir_operators(ops), dependencies, planner);
}

void place_activation_tables(Compile&, const OpList& ops, Planner& planner) {
    passes::place_activation_tables(driver::ir_operators(ops), planner);
}

void place_caches(Compile&, const OpList& ops, Planner& planner) {
    passes::place_caches(driver::ir_operators(ops), planner);
}

void plan_memory(Compile& c) {
    const passes::MemoryGroups g = groups_of(c);
    if (c.settings().legacy_space_method) {
        Planner planner = c.planner();
        plan_legacy(c, g, planner);
    } else {
        // The normal plan, then the buddy plan from the sizes the normal one handed out;
        // the buddy plan stays unless its DATA space is larger.
        c.set_planner(driver::plan_normal_or_buddy(c.planner(), name("MemoryPlanner"),
                                                   [&](Planner& planner) { plan_steps(c, g, planner); }));
    }
    passes::place_aliases(c.graph(), c.settings());
}

}  // namespace npu::graphdef_driver
