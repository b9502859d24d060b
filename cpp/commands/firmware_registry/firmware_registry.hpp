// The MCU routines a compile can register, with their routine ids.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace npu::firmware {

struct Routine {
    const char* type;
    int32_t id;
};

inline constexpr std::array<Routine, 4> ROUTINES = {{
    {"MAXIMUM_SCALAR", 16},
    {"MINIMUM_SCALAR", 17},
    {"MAXIMUM_ELEMENTWISE", 18},
    {"MINIMUM_ELEMENTWISE", 19},
}};

// The routine id of `fw_type`; an unknown type fails with "[BUG] fw_type <type> not in FW_DICT".
int32_t routine_id(std::string_view fw_type);

}  // namespace npu::firmware
