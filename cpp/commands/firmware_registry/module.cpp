// npu_compiler.d180.firmware_registry: FirmwareRegistry, the MCU content of a compile.
#include "host/python_host.hpp"
#include "bind_firmware_registry.hpp"
#include "firmware_registry.hpp"

using namespace npu;
using npu::firmware::FirmwareRegistry;

NPU_MODULE(firmware_registry, m) {
    m.doc() = "Registry of the MCU routine content of one compile.";

    // A host copy of ROUTINES, set below as a class attribute that instances share; routine_id
    // reads the C++ table, so host edits to this dict do not change which types register.
    py::dict fw_dict;
    for (const auto& routine : firmware::ROUTINES) fw_dict[py::str(routine.type)] = routine.id;

    // The base has to be registered before FirmwareRegistry names it as its parent, or pybind11
    // raises while the module is being imported.
    py::class_<firmware::RegistryInterface>(m, "RegistryInterface",
                                            "The registry's operations as compile drivers reach them in C++.");
    // dynamic_attr gives instances a dict, so host code may set extra attributes on them.
    py::class_<FirmwareRegistry, firmware::RegistryInterface>(m, "FirmwareRegistry", py::dynamic_attr())
        .def(py::init<>())
        .def("register_fw", &FirmwareRegistry::register_fw, py::arg("fw_type"), py::arg("fw_content"))
        .def("get_used_fw_types", &FirmwareRegistry::used_fw_types)
        .def("get_fw_content", &FirmwareRegistry::fw_content)
        .def_property_readonly("_used_fw_types", &FirmwareRegistry::used_fw_types)
        .def_property_readonly("_fw_content", &FirmwareRegistry::fw_content)
        .attr("FW_DICT") = fw_dict;
}
