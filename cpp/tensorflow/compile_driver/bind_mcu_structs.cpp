// MCU parameter structures: the plain pass places each in the MCU area and registers it
// with the driver's firmware registry, in list order, so the registry's content lies in
// the order of the addresses.
#include "bind_passes.hpp"
#include "commands/firmware_registry/registry_interface.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::compile_driver {

// The registry is the firmware registry module's, reached through the C++ face it registers.
void place_mcu_structs(Compile& c) {
    Planner planner = c.planner();
    py::object host = c.firmware_registry();
    py::detail::make_caster<firmware::RegistryInterface> caster;
    if (!caster.load(host, false)) fail_type("a FirmwareRegistry is expected, not '" + type_name(host) + "'");
    driver::NodeNote note;
    passes::place_mcu_structs(c.graph(), c.settings(), planner, py::detail::cast_op<firmware::RegistryInterface&>(caster),
                              &note);
}

}  // namespace npu::compile_driver
