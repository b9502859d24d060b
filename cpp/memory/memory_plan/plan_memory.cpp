#include <utility>

#include "common/errors.hpp"
#include "memory_plan.hpp"

namespace npu::memory {
namespace {

const OperatorList& group_of(const MemoryGroups& g, PlanGroup group) {
    switch (group) {
        case PlanGroup::Inputs: return g.inputs;
        case PlanGroup::Outputs: return g.outputs;
        case PlanGroup::Constants: return g.constants;
        case PlanGroup::Other: return g.other;
        case PlanGroup::All: return g.all;
    }
    fail("[BUG] a memory plan step names no group");
}

void run_step(const PlanStep& step, const MemoryGroups& g, DependencyMaps& maps, PlannerInterface& planner,
              const MemoryPlanRecipe& recipe) {
    const OperatorList& ops = group_of(g, step.group);
    switch (step.kind) {
        case PlanStepKind::Static: return place_static(ops, maps, planner, false);
        case PlanStepKind::Weights: return place_static(ops, maps, planner, true);
        case PlanStepKind::Tensors:
            if (recipe.tensors == TensorPlacement::Legacy) return place_static(ops, maps, planner, false);
            return place_dynamic(ops, maps, planner);
        case PlanStepKind::ActivationTables: return place_activation_tables(ops, planner);
        case PlanStepKind::ReadOnly: return place_read_only(ops, planner, recipe.read_only_role);
        case PlanStepKind::Caches: return place_caches(ops, planner);
    }
}

void run_steps(const MemoryGroups& g, DependencyMaps& maps, PlannerInterface& planner,
               const MemoryPlanRecipe& recipe) {
    for (const PlanStep& step : recipe.steps) run_step(step, g, maps, planner, recipe);
}

}  // namespace

MemoryPlanRecipe space_method_recipe(std::vector<PlanStep> steps, bool legacy_space_method) {
    MemoryPlanRecipe r;
    r.steps = std::move(steps);
    r.tensors = legacy_space_method ? TensorPlacement::Legacy : TensorPlacement::Dynamic;
    r.buddy_trial = !legacy_space_method;
    return r;
}

void plan_memory(const MemoryGroups& groups, DependencyMaps& maps, PlanPlanners& planners,
                 const MemoryPlanRecipe& recipe) {
    PlannerInterface& normal = planners.normal();
    run_steps(groups, maps, normal, recipe);
    if (!recipe.buddy_trial) {
        planners.keep(KeptPlan::Normal);
    } else {
        const int64_t normal_data = normal.space_size("DATA");
        PlannerInterface& buddy = planners.buddy();
        run_steps(groups, maps, buddy, recipe);
        if (buddy.space_size("DATA") > normal_data) {
            normal.reset();
            run_steps(groups, maps, normal, recipe);
            planners.keep(KeptPlan::Normal);
        } else {
            planners.keep(KeptPlan::Buddy);
        }
    }
    place_aliases(groups.aliases);
}

}  // namespace npu::memory
