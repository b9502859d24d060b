// The NPU's address spaces: a device address holds its space number in bits
// 31..28 and the byte offset inside the space below.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace npu::memory {

struct AddressSpace {
    const char* name;
    const char* base_constant;
    int64_t base;
};

// The spaces that have a base, in the order get_relative_addr tests them. The
// MCU parameter structures and the separate temporary region of the newest
// generation have spaces of their own, numbered past the six tensor spaces and
// past 7 (0x70000000 is the command chain's end marker), so that every base has
// its own top digit.
inline constexpr std::array<AddressSpace, 8> ADDRESS_SPACES = {{
    {"DATA_IN", "BASE_DATA_IN_ADDR", 0x30000000},
    {"DATA_OUT", "BASE_DATA_OUT_ADDR", 0x40000000},
    {"DATA", "BASE_DATA_ADDR", 0x10000000},
    {"CMD", "BASE_CMD_ADDR", 0x20000000},
    {"WEIGHT", "BASE_WEIGHT_ADDR", 0x60000000},
    {"CACHE", "BASE_CACHE_ADDR", 0x50000000},
    {"MCU", "BASE_MCU_ADDR", 0x80000000LL},
    {"TMP", "BASE_TMP_ADDR", 0x90000000LL},
}};

// An op command whose input address is BASE_FE_ADDR takes its input from its `para` field.
constexpr int64_t BASE_FE_ADDR = 0xFFFFFFFE;
// The address of no memory at all: command fields that name no tensor.
constexpr int64_t BASE_IDLE_ADDR = 0xFFFFFFFF;

// Base of a space name, or -1 for a name without a base.
inline int64_t space_base(const std::string& name) {
    for (const auto& space : ADDRESS_SPACES)
        if (name == space.name) return space.base;
    return -1;
}

// The space that holds an operator's output tensor, by its I/O role.
inline const char* addr_type_of(const std::string& io_type) {
    if (io_type == "in") return "DATA_IN";
    if (io_type == "separate_out") return "DATA_OUT";
    if (io_type == "const") return "WEIGHT";
    return "DATA";
}

}  // namespace npu::memory
