// Element data formats: their names, the codes the command words carry and their
// sizes, and the element sizes of the other encodings the compiler writes. Every
// module that sizes a tensor or encodes a format takes them from here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace npu {

// Element sizes in bytes.
inline constexpr int64_t UINT_SIZE = 4;
inline constexpr int64_t F32_SIZE = 4;
inline constexpr int64_t F16_SIZE = 2;
inline constexpr int64_t INT16_SIZE = 2;
inline constexpr int64_t INT8_SIZE = 1;
inline constexpr int64_t S8_SIZE = 1;
inline constexpr int64_t S16_SIZE = 2;
// No op command handles more channels per pixel than this: the channel field's limit.
inline constexpr int64_t MAX_OP_UNIT_CHANNEL = 128;
// Exponent width of the 16-bit float format.
inline constexpr int EXP_BITS = 5;

struct DataFormat {
    const char* name;
    int64_t code;       // the element-format code of the data-move and operation commands
    int64_t size;       // bytes per element
    int64_t mac_code;   // the format code of the MAC-array commands, -1 where it has none
};

inline constexpr std::array<DataFormat, 3> DATA_FORMATS = {{
    {"fp16", 0, F16_SIZE, -1},
    {"int8", 1, INT8_SIZE, 1},
    {"int16", 2, INT16_SIZE, 0},
}};

// The format called `name`, or null.
inline const DataFormat* find_format(std::string_view name) {
    for (const auto& format : DATA_FORMATS)
        if (name == format.name) return &format;
    return nullptr;
}

// Element size of a format; any other name fails with "[ERROR] format <name> not supported".
inline int64_t format_size(std::string_view name) {
    if (const DataFormat* format = find_format(name)) return format->size;
    fail("[ERROR] format " + std::string(name) + " not supported");
}

// The MAC-array format code ("int16" 0, "int8" 1), -1 for any other name.
inline int64_t mac_format_code(std::string_view name) {
    const DataFormat* format = find_format(name);
    return format ? format->mac_code : -1;
}

}  // namespace npu
