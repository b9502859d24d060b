// The command kinds of the NPU: name, type id (bits 7:0 of word 0) and length in words.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace npu::instr {

struct CommandKind {
    std::string_view name;
    int type_id;
    int ins_num;
};

// In table order; names and type ids are unique.
inline constexpr std::array<CommandKind, 9> CMD_INFO = {{
    {"mc", 0, 13},
    {"op", 1, 17},
    {"mcu", 2, 4},
    {"time", 3, 3},
    {"fc", 64, 9},
    {"conv2d", 65, 12},
    {"ds_conv2d", 66, 14},
    {"transpose", 67, 7},
    {"deconv", 68, 12},
}};

inline constexpr int OP_TYPE_ID = 1;
inline constexpr int MCU_TYPE_ID = 2;
inline constexpr int TIME_TYPE_ID = 3;

constexpr const CommandKind* kind_by_id(int64_t type_id) {
    for (const CommandKind& k : CMD_INFO)
        if (k.type_id == type_id) return &k;
    return nullptr;
}

constexpr const CommandKind* kind_by_name(std::string_view name) {
    for (const CommandKind& k : CMD_INFO)
        if (k.name == name) return &k;
    return nullptr;
}

// The look-ups fail as taking the first of no matches fails: with an index error.
inline const CommandKind& require_kind_by_id(int64_t type_id) {
    const CommandKind* k = kind_by_id(type_id);
    if (!k) fail_index("list index out of range: no command kind has the type id " + std::to_string(type_id));
    return *k;
}

inline const CommandKind& require_kind_by_name(std::string_view name) {
    const CommandKind* k = kind_by_name(name);
    if (!k) fail_index("list index out of range: no command kind is named '" + std::string(name) + "'");
    return *k;
}

}  // namespace npu::instr
