// Planners for the memory plans of hand-built graphs: one over the memory planner's core
// allocators, as the planner module's normal plan places, and the plan's planners when it
// tries no buddy planner.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "common/shape_math.hpp"
#include "memory/memory_plan/memory_plan.hpp"
#include "memory/memory_planner/best_fit_allocator.hpp"
#include "memory/memory_planner/space_offsets.hpp"

namespace plan_test {

using namespace npu::memory;

// A planner over the core allocators, as the memory planner module's normal plan places:
// running offsets for every space but DATA, best fit in DATA. It records each DATA block.
struct CorePlanner : PlannerInterface {
    SpaceOffsets spaces;
    BestFitAllocator data;
    std::map<int64_t, std::pair<int64_t, int64_t>> blocks;  // DATA [start, end) by id, as placed

    int64_t space_size(const std::string& space) const override {
        return space == "DATA" ? data.total_size() : spaces.used(space);
    }
    int64_t place(int64_t id, const std::string& space, int64_t size, int64_t dep_cnt, bool resident) override {
        if (space != "DATA") return spaces.place(space, size);
        const ZonePtr zone = BestFitAllocator::assign(data.alloc(npu::ceil_align(size, 4)), id, resident, dep_cnt);
        blocks[id] = {zone->saddr, zone->eaddr};
        return zone->saddr;
    }
    void release(int64_t id, const std::string& space) override {
        if (space == "DATA") data.free(id);
        else spaces.check_release(space);
    }
    int64_t place_scratch(int64_t size) override {
        return BestFitAllocator::assign(data.alloc(size), SCRATCH_ID, false, 1)->saddr;
    }
    void release_scratch() override { data.free(SCRATCH_ID); }
    void place_commands(int64_t size) override { spaces.place_commands(size); }
    int64_t place_mcu_struct(int64_t size) override { return spaces.place_mcu_struct(size); }
    void reset() override {
        spaces.reset();
        data.clean();
        blocks.clear();
    }
};

// The test's planner as the only one of a plan that tries no buddy planner.
struct OnePlanner : PlanPlanners {
    PlannerInterface& planner;
    explicit OnePlanner(PlannerInterface& p) : planner(p) {}
    PlannerInterface& normal() override { return planner; }
    PlannerInterface& buddy() override { npu::fail("[BUG] this plan tries no buddy planner"); }
    void keep(KeptPlan) override {}
};

// Both planners of a plan that tries the buddy planner too, and the one it kept.
struct TwoPlanners : PlanPlanners {
    PlannerInterface &first, &second;
    int buddy_calls = 0;
    KeptPlan kept = KeptPlan::Normal;
    TwoPlanners(PlannerInterface& normal, PlannerInterface& buddy) : first(normal), second(buddy) {}
    PlannerInterface& normal() override { return first; }
    PlannerInterface& buddy() override {
        ++buddy_calls;
        return second;
    }
    void keep(KeptPlan k) override { kept = k; }
};

}  // namespace plan_test
