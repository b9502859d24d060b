/*
 * Finds a routine's id by a linear, case-sensitive match over ROUTINES, so "MINIMUM_SCALAR" gives
 * 17 and "minimum_scalar" fails.
 */
#include "firmware_registry.hpp"

#include <string>

#include "common/errors.hpp"

namespace npu::firmware {

int32_t routine_id(std::string_view fw_type) {
    for (const Routine& routine : ROUTINES)
        if (fw_type == routine.type) return routine.id;
    fail("[BUG] fw_type " + std::string(fw_type) + " not in FW_DICT");
}

}  // namespace npu::firmware
