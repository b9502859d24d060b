// The trial between the normal and the buddy plan (its steps are the plain passes of
// pipeline/passes), and the command layout and the chain's end on a driver's fields.
#include <string>

#include "bind_driver_fields.hpp"
#include "bind_driver_passes.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::driver {
py::object plan_normal_or_buddy(Planner normal, py::handle memory_planner_class, const PlanRun& run) {
    run(normal);
    py::object allocated_info = normal.host().attr("get_tensor_allocated_memory_info")();
    const int64_t normal_data = normal.space_size("DATA");
    Planner buddy(memory_planner_class("BUDDY", allocated_info));
    run(buddy);
    if (buddy.space_size("DATA") > normal_data) {
        normal.reset();
        run(normal);
        return normal.host();
    }
    return buddy.host();
}

void lay_out_and_close_commands(DriverFields& d, const passes::Settings& s, bool has_next_addr) {
    Planner planner = d.planner();
    NodeNote note;
    passes::close_command_chain(passes::lay_out_commands(d.graph(), s, planner, &note), has_next_addr);
}

}  // namespace npu::driver
