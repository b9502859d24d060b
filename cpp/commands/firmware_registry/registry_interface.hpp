// The firmware registry as the compile drivers reach it: plain C++, shared between
// modules. The firmware_registry module registers this type as the base of
// FirmwareRegistry, so a driver takes the host's registry object as a RegistryInterface
// (pybind11 shares registered types between modules) without linking the module.
#pragma once

#include <cstdint>
#include <string>

namespace npu::firmware {

class RegistryInterface {
public:
    virtual ~RegistryInterface() = default;
    // Appends an MCU parameter structure of routine type `fw_type` to the registry's
    // content and answers the type's routine id (an unknown type changes nothing).
    virtual int32_t register_structure(const std::string& fw_type, const std::string& content) = 0;
};

}  // namespace npu::firmware
