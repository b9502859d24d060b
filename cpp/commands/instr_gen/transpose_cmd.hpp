// The transpose command (type 67): one 7-word command per request, transposing `batch`
// matrices of total_row x total_col 8-bit or 16-bit elements. Plain C++.
#pragma once

#include <cstdint>
#include <string>

#include "command_stream.hpp"
#include "mac_params.hpp"

namespace npu::instr {

inline constexpr int TRANSPOSE_TYPE_ID = 67;
inline constexpr int TRANSPOSE_INS_NUM = 7;

struct TransposeRequest {
    int64_t cmd_addr = 0, data_addr = 0, out_addr = 0, batch = 0, total_row = 0, total_col = 0;
    std::string data_format;
};

// The transpose units: rows for 16-bit and for 8-bit data, and columns.
struct TransposeUnits {
    int64_t row_16bit = 0, row_8bit = 0, col = 0;
};

// Appends the command of `r`; "[BUG] data_format %s not supported" for a format other than
// "int16" and "int8".
void build_transpose(CommandStream& out, const TransposeRequest& r, const TransposeUnits& u);

}  // namespace npu::instr
