// The settings the native configuration record (CmdConfig) is made of, as a compile's entry
// or a direct get_cmd_para read them: the sizes of the unit NPU_UNIT names and the library's
// switches, each in the form its 32-bit field takes. Plain C++.
#pragma once

#include <cstdint>

#include "native_api.hpp"

namespace npu::native {

struct UnitSizes {
    const char* name;
    uint32_t col, row, maclaurin, second_axi_sram;
};

inline constexpr UnitSizes UNIT_SIZES[] = {
    {"NPU16", 16, 16, 16, 0},
    {"NPU32", 32, 32, 64, 0},
    {"NPU64", 64, 64, 64, 32768},
};

inline constexpr const char* COMPRESS_TYPES[] = {"LINEAR", "TRIANGLE", "GAUSSIAN"};  // by their codes

struct CmdParaSettings {
    UnitSizes unit = UNIT_SIZES[2];
    int32_t secure_enable = 0;
    int32_t compress_quant_bits = 0;  // 0 unless COMPRESS_ENABLE
    int32_t compress_type = LINEAR;
    int32_t quant_block_size = 0;
    int32_t float16_exp_bits = 0;     // 0 unless FLOAT16_ENABLE
    int32_t fix_cache = 0;            // 1 only for FIX_CACHE True in the MPW variant
    int32_t space_optimize = 0;
};

// The configuration record an image starts with.
inline CmdConfig cmd_config_of(const CmdParaSettings& s) {
    const UnitSizes& u = s.unit;
    return CmdConfig{{u.col, u.row, u.maclaurin, u.second_axi_sram}, s.secure_enable, s.compress_quant_bits,
                     s.compress_type, s.quant_block_size, s.float16_exp_bits, s.fix_cache, s.space_optimize};
}

}  // namespace npu::native
