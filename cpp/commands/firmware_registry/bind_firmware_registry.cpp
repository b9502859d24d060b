/*
 * Registers one routine: its bytes are appended on each call, while the set keeps a repeated type
 * only once.
 */
#include "bind_firmware_registry.hpp"

#include "firmware_registry.hpp"

namespace npu::firmware {

int32_t FirmwareRegistry::register_structure(const std::string& fw_type, const std::string& content) {
    const int32_t id = routine_id(fw_type);  // an unknown type changes nothing
    fw_content_ += content;
    used_fw_types_.add(py::str(fw_type));
    return id;
}

}  // namespace npu::firmware
