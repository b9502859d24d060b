// Field tables of the MCU command (hands an operator to an MCU routine) and the
// TIME command (a time cursor).
#pragma once

#include "field_table.hpp"

namespace npu::instr::tables {

inline constexpr Field MCU_FIELDS[] = {
    {"next_addr_mode", 0, 16, 16}, {"addr_mode", 0, 15, 15}, {"clr_cache", 0, 8, 8}, {"op_type", 0, 7, 0},
    {"next_cmd_addr", 1, 31, 0},
    {"struct_addr", 2, 31, 0},
    {"sub_id", 3, 15, 0},
};

inline constexpr Field TIME_FIELDS[] = {
    {"next_addr_mode", 0, 17, 17}, {"addr_mode", 0, 16, 16}, {"op_type", 0, 7, 0},
    {"next_cmd_addr", 1, 31, 0},
    {"time_id", 2, 15, 0},
};

inline constexpr FieldTable MCU = make_table("MCU_CMD_LIST", MCU_FIELDS);
inline constexpr FieldTable TIME = make_table("TIME_CMD_LIST", TIME_FIELDS);

}  // namespace npu::instr::tables
