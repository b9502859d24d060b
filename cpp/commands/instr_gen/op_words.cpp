/*
 * Turns format names, scales, parameters and addresses into the values op commands carry, and
 * appends the commands themselves. An unknown format, a finite scale beyond single precision or an
 * address beyond 64 bits is refused, not wrapped. The command kind is looked up once and reused.
 */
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


// Infinity and NaN pass through. The range test comes before the cast because narrowing an
// out-of-range finite value is undefined.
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

uint32_t* add_op(CommandStream& out) {
    static const CommandKind& kind = require_kind_by_id(TYPE_ID);
    return out.add(kind);
}


// A shape without dimensions gives false, as no dimension is 0.
bool is_empty_region(const std::vector<int64_t>& shape) {
    for (int64_t d : shape)
        if (d == 0) return true;
    return false;
}

}  // namespace npu::instr::op
