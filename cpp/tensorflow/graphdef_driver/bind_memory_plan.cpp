// Memory planning, as the recipe below states it: inputs, outputs and constants in their
// static spaces, every other tensor in DATA (released after its last reader, or never with
// the legacy method), then activation tables, read-only data and caches; the normal plan
// against the buddy plan unless the legacy method is asked for; the aliases last. The pass
// (memory/memory_plan) runs the steps.
#include "host_names.hpp"
#include "passes.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::graphdef_driver {
namespace {

using memory::PlanGroup;
using memory::PlanStepKind;

memory::MemoryPlanRecipe recipe(const passes::Settings& s) {
    return memory::space_method_recipe({{PlanStepKind::Static, PlanGroup::Inputs},
                                        {PlanStepKind::Static, PlanGroup::Outputs},
                                        {PlanStepKind::Static, PlanGroup::Constants},
                                        {PlanStepKind::Tensors, PlanGroup::Other},
                                        {PlanStepKind::ActivationTables, PlanGroup::Other},
                                        {PlanStepKind::ReadOnly, PlanGroup::All},
                                        {PlanStepKind::Caches, PlanGroup::All}},
                                       s.legacy_space_method);
}

}  // namespace

void place_static(Compile& c, const OpList& ops, Planner& planner) {
    Dependencies dependencies = c.dependencies();
    memory::place_static(driver::ir_operators(ops), dependencies, planner);
}

void place_dynamic(Compile& c, const OpList& ops, Planner& planner) {
    Dependencies dependencies = c.dependencies();
    memory::place_dynamic(driver::ir_operators(ops), dependencies, planner);
}

void place_activation_tables(Compile&, const OpList& ops, Planner& planner) {
    memory::place_activation_tables(driver::ir_operators(ops), planner);
}

void place_caches(Compile&, const OpList& ops, Planner& planner) {
    memory::place_caches(driver::ir_operators(ops), planner);
}

void plan_memory(Compile& c) {
    const memory::MemoryGroups g = passes::memory_groups(c.graph(), driver::ir_operators(input_operators(c)),
                                                         driver::ir_operators(output_operators(c)));
    driver::plan_memory(c, g, recipe(c.settings()), name("MemoryPlanner"));
}

}  // namespace npu::graphdef_driver
