#include "op_words.hpp"

#include <cmath>

#include "command_kinds.hpp"
#include "common/fp16.hpp"
#include "copy_cmd.hpp"

namespace npu::instr::op {

bool is_format(const std::string& name) { return copy::op_format(name).has_value(); }

Format require_format(const std::string& name, const char* label) {
    const auto f = copy::op_format(name);
    if (!f) fail(std::string("[BUG] ") + label + " " + name + " not supported");
    return {name, f->code, f->size};
}


uint32_t scale_word(double value) {
    // Packed as a single-precision float: a finite value beyond its range cannot be.
    if (std::isfinite(value) && std::fabs(value) > 3.4028234663852886e38)
        fail_overflow("float too large to pack with f format");
    return fp16::float_bits(static_cast<float>(value));
}

uint32_t half_word(double value) { return fp16::from_float(static_cast<float>(value)); }

int64_t element_address(int64_t base, int64_t offset, int64_t size) {
    int64_t bytes = 0, addr = 0;
    if (__builtin_mul_overflow(offset, size, &bytes) || __builtin_add_overflow(base, bytes, &addr))
        fail_overflow("address does not fit 64 bits");
    return addr;
}

void put(uint32_t* words, const FieldTable& table, std::string_view name, int64_t value) {
    const Field* f = find_field(table, name);
    if (!f) fail("[BUG] doamin " + std::string(name) + " error");
    pack(words, *f, value);
}

void put_head(uint32_t* words, const FieldTable& table, std::initializer_list<const char*> clear_fields,
              int64_t index, int64_t cmd_addr) {
    put(words, table, "op_type", TYPE_ID);
    put(words, table, "next_addr_mode", 0);
    put(words, table, "addr_mode", 0);
    for (const char* name : clear_fields) put(words, table, name, index == 0 ? 1 : 0);
    put(words, table, "next_cmd_addr", next_address(cmd_addr, index));
}

void put_dense_block(uint32_t* words, const FieldTable& table, int64_t height, int64_t width, int64_t channel) {
    put(words, table, "height", height);
    put(words, table, "width", width);
    put(words, table, "channel", channel);
    put(words, table, "in_wc_stride", width * channel);
    put(words, table, "in_c_stride", channel);
    put(words, table, "out_wc_stride", width * channel);
    put(words, table, "out_c_stride", channel);
}

uint32_t* add_op(CommandStream& out) {
    static const CommandKind& kind = require_kind_by_id(TYPE_ID);
    return out.add(kind);
}


bool is_empty_region(const std::vector<int64_t>& shape) {
    for (int64_t d : shape)
        if (d == 0) return true;
    return false;
}

}  // namespace npu::instr::op
