// Memory planning on the driver's planner and trackers: the plain recipe (memory_plan.hpp)
// run by the shared pass, and its single steps as the host methods run them.
#include "bind_module_names.hpp"
#include "bind_passes.hpp"
#include "memory_plan.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::graphdef_driver {
void place_static(Compile& c, const OpList& ops, Planner& planner) { driver::place_static(c, ops, planner); }
void place_dynamic(Compile& c, const OpList& ops, Planner& planner) { driver::place_dynamic(c, ops, planner); }
void place_activation_tables(Compile&, const OpList& ops, Planner& planner) { driver::place_activation_tables(ops, planner); }
void place_caches(Compile&, const OpList& ops, Planner& planner) { driver::place_caches(ops, planner); }

void plan_memory(Compile& c) {
    const memory::MemoryGroups g = passes::memory_groups(c.graph(), driver::ir_operators(input_operators(c)),
                                                         driver::ir_operators(output_operators(c)));
    driver::plan_memory(c, g, memory_plan_recipe(c.settings().legacy_space_method), name("MemoryPlanner"));
}

}  // namespace npu::graphdef_driver
