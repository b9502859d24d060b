// The NPU's address spaces. A device address holds its space number in bits 31..28
// and the byte offset inside the space below; every module that composes or reads a
// device address takes the bases from here.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace npu {

struct AddressSpace {
    const char* name;           // the space's name in requests and reports ("DATA", ...)
    const char* base_constant;  // the name its base is published under
    int64_t base;
};

inline constexpr int64_t BASE_DATA_ADDR = 0x10000000;
inline constexpr int64_t BASE_CMD_ADDR = 0x20000000;
inline constexpr int64_t BASE_DATA_IN_ADDR = 0x30000000;
inline constexpr int64_t BASE_DATA_OUT_ADDR = 0x40000000;
inline constexpr int64_t BASE_CACHE_ADDR = 0x50000000;
inline constexpr int64_t BASE_WEIGHT_ADDR = 0x60000000;
// 0x70000000 is the command chain's end marker, so the MCU parameter structures and the
// separate temporary region take the numbers past it: every base has its own top digit.
inline constexpr int64_t BASE_MCU_ADDR = 0x80000000LL;
inline constexpr int64_t BASE_TMP_ADDR = 0x90000000LL;

// An op command whose input address is BASE_FE_ADDR takes its input from its `para` field.
inline constexpr int64_t BASE_FE_ADDR = 0xFFFFFFFELL;
// The address of no memory at all: command fields that name no tensor.
inline constexpr int64_t BASE_IDLE_ADDR = 0xFFFFFFFFLL;

// The bytes one address space spans: offsets inside a space stay below it, so no tensor,
// view or scratch region of more bytes can be placed.
inline constexpr int64_t SPACE_BYTES = 0x10000000;

// Mask of the space number of a device address.
inline constexpr int64_t SPACE_MASK = 0xF0000000LL;

// The spaces that have a base, in the order relative addresses are composed by name.
inline constexpr std::array<AddressSpace, 8> ADDRESS_SPACES = {{
    {"DATA_IN", "BASE_DATA_IN_ADDR", BASE_DATA_IN_ADDR},
    {"DATA_OUT", "BASE_DATA_OUT_ADDR", BASE_DATA_OUT_ADDR},
    {"DATA", "BASE_DATA_ADDR", BASE_DATA_ADDR},
    {"CMD", "BASE_CMD_ADDR", BASE_CMD_ADDR},
    {"WEIGHT", "BASE_WEIGHT_ADDR", BASE_WEIGHT_ADDR},
    {"CACHE", "BASE_CACHE_ADDR", BASE_CACHE_ADDR},
    {"MCU", "BASE_MCU_ADDR", BASE_MCU_ADDR},
    {"TMP", "BASE_TMP_ADDR", BASE_TMP_ADDR},
}};

// The space called `name`, or null for a name without a base.
inline const AddressSpace* find_space(std::string_view name) {
    for (const auto& space : ADDRESS_SPACES)
        if (name == space.name) return &space;
    return nullptr;
}

// Base of a space name, or -1 for a name without a base.
inline int64_t space_base(std::string_view name) {
    const AddressSpace* space = find_space(name);
    return space ? space->base : -1;
}

// The space a device address lies in (by its top four bits), or null.
inline const AddressSpace* space_of_address(int64_t addr) {
    const int64_t base = addr & SPACE_MASK;
    for (const auto& space : ADDRESS_SPACES)
        if (space.base == base) return &space;
    return nullptr;
}

// The space that holds an operator's output tensor, by its I/O role.
inline const char* space_of_role(std::string_view io_type) {
    if (io_type == "in") return "DATA_IN";
    if (io_type == "separate_out") return "DATA_OUT";
    if (io_type == "const") return "WEIGHT";
    return "DATA";
}

}  // namespace npu
