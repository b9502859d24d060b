// The keys of a parcel's head: what a compile driver hands to the packers. Drivers
// fill the head with these keys and the packers read them, so both sides agree.
#pragma once

#include <array>

namespace npu::parcel {

inline constexpr const char* VERSION = "version";
inline constexpr const char* PB_MD5 = "pb_md5";
inline constexpr const char* DEBUG_INFO_ENABLE = "debug_info_enable";
inline constexpr const char* MODEL_INFO = "model_info";
inline constexpr const char* NPU_UNIT = "npu_unit";
inline constexpr const char* MCU_TYPES = "mcu_types";
// Contents (byte strings) and their lengths in bytes.
inline constexpr const char* CMD_CONTENT = "cmd_content";
inline constexpr const char* CMD_CONTENT_LEN = "cmd_content_len";
inline constexpr const char* WEIGHT_CONTENT = "weight_content";
inline constexpr const char* WEIGHT_CONTENT_LEN = "weight_content_len";
inline constexpr const char* MCU_CONTENT = "mcu_content";
inline constexpr const char* MCU_CONTENT_LEN = "mcu_content_len";
// Sizes of the spaces the image does not carry.
inline constexpr const char* DATA_CONTENT_LEN = "data_content_len";
inline constexpr const char* CACHE_CONTENT_LEN = "cache_content_len";
inline constexpr const char* TMP_CONTENT_LEN = "tmp_content_len";
inline constexpr const char* DATA_IN_LEN = "data_in_len";
inline constexpr const char* DATA_OUT_LEN = "data_out_len";
// Totals: the NPU's share and everything.
inline constexpr const char* NPU_SIZE = "npu_size";
inline constexpr const char* TOTAL_SIZE = "total_size";

// Every key a compile driver puts in a head.
inline constexpr std::array<const char*, 19> HEAD_KEYS = {
    VERSION,          PB_MD5,           DEBUG_INFO_ENABLE, MODEL_INFO,      NPU_UNIT,
    MCU_TYPES,        CMD_CONTENT,      CMD_CONTENT_LEN,   WEIGHT_CONTENT,  WEIGHT_CONTENT_LEN,
    MCU_CONTENT,      MCU_CONTENT_LEN,  DATA_CONTENT_LEN,  CACHE_CONTENT_LEN, TMP_CONTENT_LEN,
    DATA_IN_LEN,      DATA_OUT_LEN,     NPU_SIZE,          TOTAL_SIZE,
};

// The content keys the packers write as sections, with their length keys.
struct Section {
    const char* content;
    const char* length;
};
inline constexpr std::array<Section, 3> SECTIONS = {{
    {CMD_CONTENT, CMD_CONTENT_LEN},
    {WEIGHT_CONTENT, WEIGHT_CONTENT_LEN},
    {MCU_CONTENT, MCU_CONTENT_LEN},
}};

}  // namespace npu::parcel
