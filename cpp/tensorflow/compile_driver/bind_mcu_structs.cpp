// MCU parameter structures: every operator that runs on the MCU gets its structure placed
// in the MCU area and registered with the firmware registry, in list order, so the
// registry's content lies in the order of the addresses.
#include "bind_passes.hpp"

namespace npu::compile_driver {

void place_mcu_structs(Compile& c) {
    Planner planner = c.planner();
    py::object registry = c.firmware_registry();
    for (const Op& o : c.op_list()) {
        auto [content, mcu_type] = op::mcu_struct(o);
        if (content.empty()) continue;
        const int64_t addr = planner.place_mcu_struct(static_cast<int64_t>(content.size()));
        const int64_t type_id = to_int(registry.attr("register_fw")(mcu_type, py::bytes(content)), "MCU type id");
        op::set_mcu_place(o, addr, type_id);
    }
}

}  // namespace npu::compile_driver
