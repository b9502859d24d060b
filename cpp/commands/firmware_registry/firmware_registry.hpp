// The MCU content of one compile: every registered routine's bytes, in order,
// and the set of routine types used.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/pyhost.hpp"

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

class FirmwareRegistry {
public:
    // Appends the content, records the type and returns the type's routine id.
    int32_t register_fw(const std::string& fw_type, const py::bytes& fw_content);
    py::set used_fw_types() const { return used_fw_types_; }
    py::bytes fw_content() const { return py::bytes(fw_content_); }

private:
    py::set used_fw_types_;
    std::string fw_content_;
};

}  // namespace npu::firmware
