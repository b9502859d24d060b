#include "memory_plan.hpp"

namespace npu::compile_driver {

using memory::PlanGroup;
using memory::PlanStepKind;

memory::MemoryPlanRecipe memory_plan_recipe(bool legacy_space_method) {
    return memory::space_method_recipe({{PlanStepKind::Static, PlanGroup::Inputs},
                                        {PlanStepKind::Static, PlanGroup::Outputs},
                                        {PlanStepKind::Weights, PlanGroup::Constants},
                                        {PlanStepKind::ReadOnly, PlanGroup::Other},
                                        // an output converter's own copy of a constant it
                                        // writes out (a filter that is also a graph output)
                                        {PlanStepKind::ReadOnly, PlanGroup::Outputs},
                                        {PlanStepKind::Tensors, PlanGroup::Other}},
                                       legacy_space_method);
}

}  // namespace npu::compile_driver
