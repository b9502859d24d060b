#include "firmware_registry.hpp"

namespace npu::firmware {

int32_t FirmwareRegistry::register_fw(const std::string& fw_type, const py::bytes& fw_content) {
    for (const Routine& routine : ROUTINES) {
        if (fw_type == routine.type) {
            fw_content_ += std::string(fw_content);
            used_fw_types_.add(py::str(fw_type));
            return routine.id;
        }
    }
    fail("[BUG] fw_type " + fw_type + " not in FW_DICT");
}

}  // namespace npu::firmware
