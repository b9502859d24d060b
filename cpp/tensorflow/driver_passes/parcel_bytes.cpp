/*
 * Serialises command words, constants, tables and typed blocks into a growing byte string, whose
 * length serves as the current stream offset. Each appender checks a value's range before
 * narrowing it, so an oversized number fails instead of being cut to its low bits. Elements ahead
 * of a refused one are already in the string by then, so a caller must not use the content after a
 * failure.
 */
#include "parcel_bytes.hpp"

#include <cstdio>

#include "common/errors.hpp"

namespace npu::driver {
namespace {

// Only ever lengthens the string: with 5 bytes and address 8 it adds three zeros, while with 8
// bytes and address 5 it changes nothing.
void pad_to(std::string& out, int64_t addr) {
    if (addr > static_cast<int64_t>(out.size())) out.resize(static_cast<size_t>(addr), '\0');
}

void put_le(std::string& out, uint64_t v, int bytes) {
    // Low byte first, whatever the machine's own order: 0x0102 in 2 bytes becomes 02 01.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

void append_words(std::string& out, const std::vector<int64_t>& words, const std::string& owner) {
    for (int64_t w : words) {
        if (w < 0 || w > 0xFFFFFFFFLL)
            fail_overflow("[BUG] command word " + std::to_string(w) + " of " + owner + " does not fit in 32 bits");
        put_le(out, static_cast<uint64_t>(w), 4);
    }
}

void append_weight(std::string& out, const WeightItem& item) {
    pad_to(out, item.addr);
    if (item.bits == 16) {
        for (int64_t v : item.values) {
            if (v < 0 || v > 0xFFFF)
                fail_overflow("[BUG] constant " + item.name + ": " + std::to_string(v) + " is no fp16 bit pattern");
            put_le(out, static_cast<uint64_t>(v), 2);
        }
    } else if (item.bits == 8) {
        for (int64_t v : item.values) {
            if (v < -128 || v > 127)
                fail_overflow("[BUG] constant " + item.name + ": " + std::to_string(v) + " does not fit in 8 bits");
            out.push_back(static_cast<char>(static_cast<int8_t>(v)));
        }
    }
}

void append_table(std::string& out, int64_t addr, const std::vector<int64_t>& table, const std::string& owner) {
    pad_to(out, addr);
    for (int64_t v : table) {
        if (v < 0 || v > 255)
            fail_overflow("[BUG] activation table of " + owner + ": " + std::to_string(v) + " is no byte");
        out.push_back(static_cast<char>(v));
    }
}

int format_bytes(const std::string& format) {
    if (format == "int16" || format == "fp16") return 2;
    if (format == "int8") return 1;
    return 0;
}

bool append_block(std::string& out, const FormattedBlock& block, const char* what) {
    const int bytes = format_bytes(block.format);
    if (bytes == 0) return false;
    const int64_t offset = static_cast<int64_t>(out.size());
    const int64_t aligned = (offset + 3) / 4 * 4;
    // With 6 bytes written, addresses 6 and 8 pass while 7 and 12 fail; with 8 written, only 8
    // passes.
    if (block.addr != offset && block.addr != aligned) fail("[BUG] " + block.name + " " + what + " addr error");
    pad_to(out, block.addr);
    out.reserve(out.size() + block.values.size() * static_cast<size_t>(bytes));
    for (int64_t v : block.values) {
        if (block.format == "int16") {
            if (v < -32768 || v > 32767)
                fail_overflow("[BUG] " + block.name + ": " + std::to_string(v) + " does not fit a signed 16-bit element");
            // The value goes through the signed 16-bit type to its unsigned twin, so -2 becomes
            // 0xFFFE and is written as FE FF.
            put_le(out, static_cast<uint64_t>(static_cast<uint16_t>(static_cast<int16_t>(v))), 2);
        } else if (block.format == "int8") {
            if (v < -128 || v > 127)
                fail_overflow("[BUG] " + block.name + ": " + std::to_string(v) + " does not fit a signed 8-bit element");
            out.push_back(static_cast<char>(static_cast<int8_t>(v)));
        } else {
            if (v < 0 || v > 0xFFFF)
                fail_overflow("[BUG] " + block.name + ": " + std::to_string(v) + " is no fp16 bit pattern");
            put_le(out, static_cast<uint64_t>(v), 2);
        }
    }
    return true;
}

std::string packing_time(int64_t year, int64_t month, int64_t day, int64_t hours, int64_t minutes, int64_t seconds) {
    char buf[64];
    // Month to seconds are zero-padded to two digits, so month 3 prints as 03, and the year takes
    // its own width. The fields are not range-checked.
    std::snprintf(buf, sizeof buf, "(%lld%02lld%02lld%02lld%02lld%02lld)", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(hours),
                  static_cast<long long>(minutes), static_cast<long long>(seconds));
    return buf;
}

}  // namespace npu::driver
