// What the 17-word op commands share: element formats and their codes, scale and
// half-precision parameter words, the chained address of the next command, and the
// head and dense-block fields. Plain C++; reading requests is bind_op_request.hpp's.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <string>
#include <vector>

#include "command_stream.hpp"
#include "common/data_formats.hpp"
#include "common/errors.hpp"
#include "field_table.hpp"

namespace npu::instr::op {

inline constexpr int64_t INS_NUM = 17;                // words of one op command
inline constexpr int64_t CMD_BYTES = INS_NUM * 4;     // bytes of one op command
inline constexpr int64_t TYPE_ID = 1;                 // op_type of the op kind

// An element format of the op commands: its 2-bit code and its element size.
struct Format {
    std::string name;
    int64_t code;
    int64_t size;
};

// Element sizes: common/data_formats.hpp.
using npu::F16_SIZE;
using npu::F32_SIZE;
using npu::INT16_SIZE;
using npu::INT8_SIZE;

// "fp16" 0/2 bytes, "int8" 1/1 byte, "int16" 2/2 bytes. Any other name fails with
// "[BUG] <label> <name> not supported" (the name printed as the host gave it).
Format require_format(const std::string& name, const char* label);
bool is_format(const std::string& name);

// The processing type of each op command (word 6, bits 3:0): which table its words follow.
constexpr int64_t ACTIVE_PROC = 0;
constexpr int64_t POOL_PROC = 1;
constexpr int64_t COPY_PROC = 2;  // a copy, and a fill (a copy whose input is `para`)
constexpr int64_t REDUCE_PROC = 3;
constexpr int64_t TENSOR_VECTOR_PROC = 4;
constexpr int64_t TENSOR_TENSOR_PROC = 5;  // element-wise and scalar-first
constexpr int64_t TENSOR_SCALAR_PROC = 6;
constexpr int64_t CONVERT_PROC = 7;
constexpr int64_t BATCH_NORM_PROC = 8;

// The element sizes of each conversion and the code its words carry (format_proc_mode).
struct ConversionKind {
    int64_t in_size, out_size, format_proc_mode;
};
inline constexpr ConversionKind CONVERSION_KINDS[] = {
    {F32_SIZE, INT8_SIZE, 2}, {F32_SIZE, INT16_SIZE, 3}, {INT8_SIZE, F32_SIZE, 4}, {INT16_SIZE, F32_SIZE, 5},
    {F16_SIZE, F32_SIZE, 1},
};
// The conversion whose words carry `format_proc_mode`, or null.
constexpr const ConversionKind* conversion_by_mode(int64_t format_proc_mode) {
    for (const ConversionKind& k : CONVERSION_KINDS)
        if (k.format_proc_mode == format_proc_mode) return &k;
    return nullptr;
}

// The single-precision bit pattern of a scale, and the half-precision pattern of a parameter.
uint32_t scale_word(double value);
uint32_t half_word(double value);

// The address right behind command `index` of a run that starts at `cmd_addr`.
inline int64_t next_address(int64_t cmd_addr, int64_t index) { return cmd_addr + CMD_BYTES * (index + 1); }

// `base` + `offset` elements of `size` bytes, refused (overflow message of `field`) when
// it leaves 64 bits; the packer then refuses anything past 32 bits.
int64_t element_address(int64_t base, int64_t offset, int64_t size);

// The clear-cache bits a command's head sets on the request's first command: `clr_cache`
// where the table has one field; `clr_cache0`, and `clr_cache1` too for two inputs,
// where it has two.
enum class Clear { OneInput, TwoInputs };

// The fields every op command of a request starts with: op_type 1, both mode bits 0,
// the clear-cache bit(s) (1 on the request's first command) and the next address.
template <const FieldTable& T>
void put_head(uint32_t* w, int64_t index, int64_t cmd_addr, Clear clear = Clear::TwoInputs) {
    pack(w, NPU_FIELD(T, "op_type"), TYPE_ID);
    pack(w, NPU_FIELD(T, "next_addr_mode"), 0);
    pack(w, NPU_FIELD(T, "addr_mode"), 0);
    const int64_t first = index == 0 ? 1 : 0;
    if constexpr (has_field(T, "clr_cache")) {
        pack(w, NPU_FIELD(T, "clr_cache"), first);
    } else {
        if (clear == Clear::TwoInputs) pack(w, NPU_FIELD(T, "clr_cache1"), first);
        pack(w, NPU_FIELD(T, "clr_cache0"), first);
    }
    pack(w, NPU_FIELD(T, "next_cmd_addr"), next_address(cmd_addr, index));
}

// height, width, channel and the four strides of a dense block: channel elements per
// pixel, width x channel per row, the same for input and output.
template <const FieldTable& T>
void put_dense_block(uint32_t* w, int64_t height, int64_t width, int64_t channel) {
    pack(w, NPU_FIELD(T, "height"), height);
    pack(w, NPU_FIELD(T, "width"), width);
    pack(w, NPU_FIELD(T, "channel"), channel);
    const int64_t row = width * channel;  // both at most 12 and 8 bits wide
    pack(w, NPU_FIELD(T, "in_wc_stride"), row);
    pack(w, NPU_FIELD(T, "in_c_stride"), channel);
    pack(w, NPU_FIELD(T, "out_wc_stride"), row);
    pack(w, NPU_FIELD(T, "out_c_stride"), channel);
}

// Appends one zeroed op command to `out` and returns its words.
uint32_t* add_op(CommandStream& out);

// True when a dimension of the shape is 0: a region that holds no element.
bool is_empty_region(const std::vector<int64_t>& shape);

}  // namespace npu::instr::op
