// The byte contents of a parcel: command words and weights, little-endian. Plain C++.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace npu::driver {

// Words as unsigned 32-bit little-endian; a word outside 0 .. 2^32-1 fails.
void append_words(std::string& out, const std::vector<int64_t>& words, const std::string& owner);

struct WeightItem {
    std::string name;
    int64_t addr = 0;              // byte offset inside WEIGHT
    int bits = 16;                 // 16: fp16 bit patterns; 8: signed bytes; other: nothing
    std::vector<int64_t> values;
};

// Appends `item` at its address: zero bytes up to it when the content is shorter, then
// its elements. 16-bit elements are fp16 bit patterns, written as unsigned 16-bit words
// (so negative constants, whose patterns have the sign bit set, pack); 8-bit elements are
// signed bytes.
void append_weight(std::string& out, const WeightItem& item);

// Appends an activation table (bytes 0..255) at its address.
void append_table(std::string& out, int64_t addr, const std::vector<int64_t>& table, const std::string& owner);

// One block of a weight space whose elements are typed by the data format: "int16"
// signed 16-bit, "int8" signed bytes, "fp16" unsigned 16-bit bit patterns.
struct FormattedBlock {
    std::string name;
    int64_t addr = 0;  // byte offset inside WEIGHT
    std::string format;
    std::vector<int64_t> values;
};

// Bytes per element of `format`, 0 for a format without an element form.
int format_bytes(const std::string& format);

// Appends `block` where the stream ends. Blocks lie back to back, each at the running
// offset or at the next multiple of 4 (the planner rounds every WEIGHT block up to 4
// bytes), the gap filled with zero bytes; any other address (a gap, an overlap, another
// order, an address never set) fails with "[BUG] <name> <what> addr error". A block of a
// format without an element form is neither checked nor written (answers false).
bool append_block(std::string& out, const FormattedBlock& block, const char* what);

// "(YYYYMMDDhhmmss)" from the broken-down local time.
std::string packing_time(int64_t year, int64_t month, int64_t day, int64_t hours, int64_t minutes, int64_t seconds);

}  // namespace npu::driver
