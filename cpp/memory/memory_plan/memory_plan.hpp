// A compile's memory plan as plain C++: the groups of operators a plan places apart, the
// steps that place them, and the one pass (plan_memory.cpp) that runs those steps in the
// order a driver's recipe gives, with the trial between the normal and the buddy planner.
// Each driver states its recipe as data; the steps and their order live here only. One
// step per file, named for it.
#pragma once

#include <vector>

#include "dependency_maps.hpp"
#include "ir/compile_graph.hpp"
#include "memory/memory_planner/planner_interface.hpp"

namespace npu::memory {

using OperatorList = std::vector<ir::Operator*>;

// The groups a plan places apart: the model's inputs and outputs as given (in the order
// the image takes them), the constants, the aliases, every other operator that owns its
// tensor, each in running order, and every operator of the order.
struct MemoryGroups {
    OperatorList inputs, outputs, constants, aliases, other, all;
};

// ---- the steps, each over the operators it is given, in their order, on the planner it
// is given
// Inputs in "DATA_IN", separate outputs in "DATA_OUT", constants in "WEIGHT" when
// `as_weights`, anything else by its role's space. Nothing placed here is released; a
// scratch region taken here is reserved for the whole plan, since its operator may run
// after every dynamic operator (the output converters run last) (place_static.cpp).
void place_static(const OperatorList& ops, DependencyMaps& maps, PlannerInterface& planner, bool as_weights = false);
// DATA tensors released after their last reader; each operator's scratch between its
// output and the release of its inputs (place_dynamic.cpp).
void place_dynamic(const OperatorList& ops, DependencyMaps& maps, PlannerInterface& planner);
// Read-only data in "WEIGHT", behind what it holds; `role` names the space for the
// operator (place_read_only.cpp).
void place_read_only(const OperatorList& ops, PlannerInterface& planner, const char* role);
// Activation tables in "WEIGHT" (place_activation_tables.cpp).
void place_activation_tables(const OperatorList& ops, PlannerInterface& planner);
// Weight caches in "CACHE": sized there, their addresses are the command's own (place_caches.cpp).
void place_caches(const OperatorList& ops, PlannerInterface& planner);
// Every alias of `ops` at its address holder's data address plus its own offset
// (place_aliases.cpp).
void place_aliases(const OperatorList& ops);

// ---- the recipe
// The operators a step works on.
enum class PlanGroup { Inputs, Outputs, Constants, Other, All };
// What a step does with them: `Static` and `Weights` place them for the whole plan (the
// constants of `Weights` in "WEIGHT"); `Tensors` places them as the recipe's
// `tensors` says; the others place their tables, read-only data or caches.
enum class PlanStepKind { Static, Weights, Tensors, ActivationTables, ReadOnly, Caches };
// How the `Tensors` step places its tensors: released after their last reader, or
// (the legacy method) for the whole plan, never released.
enum class TensorPlacement { Dynamic, Legacy };

struct PlanStep {
    PlanStepKind kind;
    PlanGroup group;
};

// A driver's memory plan as data: its steps in order, how its tensors are placed, the
// role its read-only data names, and whether the plan is tried on a buddy planner too.
// After the steps, every alias is placed inside its target's buffer.
struct MemoryPlanRecipe {
    std::vector<PlanStep> steps;
    TensorPlacement tensors = TensorPlacement::Dynamic;
    const char* read_only_role = "const";
    bool buddy_trial = true;
};

// The recipe of `steps` for a driver that offers the legacy method: without it, tensors
// released after their last reader and the buddy trial; with it, tensors never released in
// one plan on the driver's planner (plan_memory.cpp).
MemoryPlanRecipe space_method_recipe(std::vector<PlanStep> steps, bool legacy_space_method);

// The planners a plan is made on: the driver's own (`normal`), and for the trial a buddy
// planner built from what the normal planner has handed out when it is asked for; the
// plan then keeps one of the two.
enum class KeptPlan { Normal, Buddy };
class PlanPlanners {
public:
    virtual ~PlanPlanners() = default;
    virtual PlannerInterface& normal() = 0;
    virtual PlannerInterface& buddy() = 0;
    virtual void keep(KeptPlan kept) = 0;
};

// Runs the recipe's steps on the normal planner. With the buddy trial, runs them again on
// the buddy planner; the buddy plan stays unless its DATA space is larger than the normal
// plan's, and then the normal planner is emptied and the plan made on it again (both
// planners hold one whole plan, so the kept one is the plan as a single run makes it).
// Then the aliases (plan_memory.cpp).
void plan_memory(const MemoryGroups& groups, DependencyMaps& maps, PlanPlanners& planners,
                 const MemoryPlanRecipe& recipe);

}  // namespace npu::memory
