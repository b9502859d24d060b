// The d180 compile's memory plan as a recipe, plain C++: inputs and outputs in their
// static spaces, constants in WEIGHT, read-only data behind them, every other tensor in
// DATA (released after its last reader, or never with the legacy method); the normal plan
// against the buddy plan unless the legacy method is asked for; the aliases last. The
// memory plan's pass (memory/memory_plan) runs its steps.
#pragma once

#include "memory/memory_plan/memory_plan.hpp"

namespace npu::compile_driver {

memory::MemoryPlanRecipe memory_plan_recipe(bool legacy_space_method);

}  // namespace npu::compile_driver
