// The MCU command (runs an MCU routine on a parameter structure) and the TIME
// command (a time cursor), built in the chained form.
#pragma once

#include <cstdint>

#include "command_stream.hpp"
#include "common/data_formats.hpp"

namespace npu::instr {

using npu::UINT_SIZE;  // bytes per command word (common/data_formats.hpp)

// Appends one MCU command placed at `cmd_addr`.
void build_mcu_cmd(CommandStream& out, int64_t cmd_addr, int64_t mcu_struct_addr, int64_t mcu_type_id);
// Appends one TIME command placed at `cmd_addr`.
void build_time_cmd(CommandStream& out, int64_t cmd_addr, int64_t time_id);

}  // namespace npu::instr
