// Memory planning: inputs, outputs and constants in their static spaces, read-only data
// behind the constants, every other tensor in DATA (released after its last reader, or
// never with the legacy method); the normal plan against the buddy plan; the aliases. The
// steps are the shared passes' (pipeline/passes); this file gives their order.
#include "bind_module_names.hpp"
#include "bind_passes.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::compile_driver {
namespace {

passes::MemoryGroups groups_of(Compile& c) {
    const OpList ops = c.op_list();
    return passes::memory_groups(c.graph(), driver::ir_operators(input_operators(c, ops)),
                                 driver::ir_operators(output_operators(c)));
}

void plan_run(Compile& c, const passes::MemoryGroups& g, Planner& planner, bool legacy) {
    Dependencies dependencies = c.dependencies();
    passes::place_static(g.inputs, dependencies, planner, false);
    passes::place_static(g.outputs, dependencies, planner, false);
    passes::place_static(g.constants, dependencies, planner, true);
    passes::place_read_only(g.other, planner, "const");
    if (legacy) passes::place_static(g.other, dependencies, planner, false);
    else passes::place_dynamic(g.other, dependencies, planner);
}

}  // namespace

void place_static(Compile& c, const OpList& ops, Planner& planner, bool is_weight) {
    Dependencies dependencies = c.dependencies();
    passes::place_static(driver::ir_operators(ops), dependencies, planner, is_weight);
}

void place_read_only(Compile&, const OpList& ops, Planner& planner) {
    passes::place_read_only(driver::ir_operators(ops), planner, "const");
}

void place_dynamic(Compile& c, const OpList& ops, Planner& planner) {
    Dependencies dependencies = c.dependencies();
    passes::place_dynamic(driver::ir_operators(ops), dependencies, planner);
}

void plan_memory(Compile& c) {
    const passes::MemoryGroups g = groups_of(c);
    if (c.settings().legacy_space_method) {
        Planner planner = c.planner();
        plan_run(c, g, planner, true);
    } else {
        c.set_planner(driver::plan_normal_or_buddy(c.planner(), name("MemoryPlanner"),
                                                   [&](Planner& planner) { plan_run(c, g, planner, false); }));
    }
    passes::place_aliases(c.graph(), c.settings());
}

}  // namespace npu::compile_driver
