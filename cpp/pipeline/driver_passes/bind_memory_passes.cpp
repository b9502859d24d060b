// The memory plan on a driver's planner and tracker (the pass is the memory layer's), and
// the command layout and the chain's end on a driver's fields.
#include <optional>
#include <string>
#include <utility>

#include "bind_driver_fields.hpp"
#include "bind_driver_passes.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::driver {
namespace {

// The driver's planner and, once asked for, the buddy planner built from its allocations.
class DriverPlanners : public memory::PlanPlanners {
public:
    // The planner class is held as a borrowed handle, so the caller must keep it alive as long as
    // this object.
    DriverPlanners(Planner normal, py::handle memory_planner_class)
        : normal_(std::move(normal)), planner_class_(memory_planner_class) {}
    memory::PlannerInterface& normal() override { return normal_; }
    memory::PlannerInterface& buddy() override {
        // Each call reads the normal planner's allocations as they stand now and replaces any
        // earlier buddy planner, so a reference from a previous call no longer holds.
        buddy_.emplace(planner_class_("BUDDY", normal_.host().attr("get_tensor_allocated_memory_info")()));
        return *buddy_;
    }
    void keep(memory::KeptPlan kept) override {
        // Keeping Buddy requires an earlier buddy() call, since buddy_ is empty until then.
        kept_ = kept == memory::KeptPlan::Buddy ? buddy_->host() : normal_.host();
    }
    const py::object& kept() const { return kept_; }

private:
    Planner normal_;
    py::handle planner_class_;
    std::optional<Planner> buddy_;
    py::object kept_;
};

}  // namespace

void plan_memory(DriverFields& d, const memory::MemoryGroups& groups, const memory::MemoryPlanRecipe& recipe,
                 py::handle memory_planner_class) {
    DriverPlanners planners(d.planner(), memory_planner_class);
    Dependencies dependencies = d.dependencies();
    memory::plan_memory(groups, dependencies, planners, recipe);
    // The driver's planner is replaced only once planning has returned; if it throws, this field
    // is not set.
    d.set_planner(planners.kept());
}

// Only the dependencies come from the driver: the caller names the planner that receives the
// placements, which need not be the driver's own.
void place_static(DriverFields& d, const OpList& ops, memory::PlannerInterface& planner, bool is_weight) {
    Dependencies dependencies = d.dependencies();
    memory::place_static(ir_operators(ops), dependencies, planner, is_weight);
}

void place_dynamic(DriverFields& d, const OpList& ops, memory::PlannerInterface& planner) {
    Dependencies dependencies = d.dependencies();
    memory::place_dynamic(ir_operators(ops), dependencies, planner);
}

void place_activation_tables(const OpList& ops, memory::PlannerInterface& planner) {
    memory::place_activation_tables(ir_operators(ops), planner);
}

void place_caches(const OpList& ops, memory::PlannerInterface& planner) { memory::place_caches(ir_operators(ops), planner); }

void lay_out_and_close_commands(DriverFields& d, const passes::Settings& s, bool has_next_addr,
                                passes::FailureNote* note) {
    Planner planner = d.planner();
    NodeNote node_note;
    // The layout runs first because its result is what the chain's end is written on. With a null
    // `note`, the local node_note stands in, so the layout gets a non-null note either way.
    passes::close_command_chain(passes::lay_out_commands(d.graph(), s, planner, note ? note : &node_note),
                                has_next_addr);
}

}  // namespace npu::driver
