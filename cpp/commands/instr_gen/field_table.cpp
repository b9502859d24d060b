#include "field_table.hpp"

#include <cstdio>

namespace npu::instr {

std::string hex_of(int64_t value) {
    char buf[32];
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::snprintf(buf, sizeof buf, "%s%llx", value < 0 ? "-" : "", static_cast<unsigned long long>(magnitude));
    return buf;
}

std::string overflow_message(std::string_view name, const std::string& hex, int end, int begin) {
    // the model's dimensions are held to the fields before lowering (lowering/dimension_limits.hpp):
    // a value that reaches a field it cannot hold is the compiler's fault
    return "[BUG] " + std::string(name) + " cmd set overflow! value 0x" + hex + ", bit (" +
           std::to_string(end + 1) + ", " + std::to_string(begin) + ")";
}

}  // namespace npu::instr
