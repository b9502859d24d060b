// Memory planning, as the recipe below states it: inputs and outputs in their static
// spaces, constants in WEIGHT, read-only data behind them, every other tensor in DATA
// (released after its last reader, or never with the legacy method); the normal plan
// against the buddy plan unless the legacy method is asked for; the aliases last. The pass
// (memory/memory_plan) runs the steps.
#include "bind_module_names.hpp"
#include "bind_passes.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::compile_driver {
namespace {

using memory::PlanGroup;
using memory::PlanStepKind;

memory::MemoryPlanRecipe recipe(const passes::Settings& s) {
    return memory::space_method_recipe({{PlanStepKind::Static, PlanGroup::Inputs},
                                        {PlanStepKind::Static, PlanGroup::Outputs},
                                        {PlanStepKind::Weights, PlanGroup::Constants},
                                        {PlanStepKind::ReadOnly, PlanGroup::Other},
                                        {PlanStepKind::Tensors, PlanGroup::Other}},
                                       s.legacy_space_method);
}

}  // namespace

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
    driver::plan_memory(c, g, recipe(c.settings()), name("MemoryPlanner"));
}

}  // namespace npu::compile_driver
