// FirmwareRegistry: the MCU content of one compile, every registered routine's bytes in
// order, and the host set of the routine types used (handed out as the registry's own set).
#pragma once

#include <string>

#include "host/python_host.hpp"
#include "registry_interface.hpp"

namespace npu::firmware {

class FirmwareRegistry : public RegistryInterface {
public:
    // Appends the content, records the type and returns the type's routine id.
    int32_t register_fw(const std::string& fw_type, const py::bytes& fw_content) {
        return register_structure(fw_type, std::string(fw_content));
    }
    int32_t register_structure(const std::string& fw_type, const std::string& content) override;
    py::set used_fw_types() const { return used_fw_types_; }
    py::bytes fw_content() const { return py::bytes(fw_content_); }

private:
    py::set used_fw_types_;
    std::string fw_content_;
};

}  // namespace npu::firmware
