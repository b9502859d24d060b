// Memory planning on the driver's planner and trackers: the plain recipe (memory_plan.hpp)
// run by the shared pass, and its single steps as the host methods run them.
#include "bind_module_names.hpp"
#include "bind_passes.hpp"
#include "memory_plan.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::compile_driver {

void place_static(Compile& c, const OpList& ops, Planner& planner, bool is_weight) {
    driver::place_static(c, ops, planner, is_weight);
}

void place_read_only(Compile&, const OpList& ops, Planner& planner) {
    memory::place_read_only(driver::ir_operators(ops), planner, "const");
}

void place_dynamic(Compile& c, const OpList& ops, Planner& planner) { driver::place_dynamic(c, ops, planner); }

void plan_memory(Compile& c) {
    const OpList ops = c.op_list();
    const memory::MemoryGroups g = passes::memory_groups(c.graph(), driver::ir_operators(input_operators(c, ops)),
                                                         driver::ir_operators(output_operators(c)));
    driver::plan_memory(c, g, memory_plan_recipe(c.settings().legacy_space_method), name("MemoryPlanner"));
}

}  // namespace npu::compile_driver
