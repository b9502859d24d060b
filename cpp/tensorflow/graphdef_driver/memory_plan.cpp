/*
 * Fixes the order in which a compile lays out memory: static data of inputs, outputs and constants
 * first, then tensors, activation tables, read-only data and caches. The list and the flag go
 * unchanged to the shared space_method_recipe, whose result is returned as is.
 */
#include "memory_plan.hpp"

namespace npu::graphdef_driver {

using memory::PlanGroup;
using memory::PlanStepKind;

memory::MemoryPlanRecipe memory_plan_recipe(bool legacy_space_method) {
    return memory::space_method_recipe({{PlanStepKind::Static, PlanGroup::Inputs},
                                        {PlanStepKind::Static, PlanGroup::Outputs},
                                        {PlanStepKind::Static, PlanGroup::Constants},
                                        {PlanStepKind::Tensors, PlanGroup::Other},
                                        {PlanStepKind::ActivationTables, PlanGroup::Other},
                                        {PlanStepKind::ReadOnly, PlanGroup::All},
                                        {PlanStepKind::Caches, PlanGroup::All}},
                                       legacy_space_method);
}

}  // namespace npu::graphdef_driver
