// The memory report both TensorFlow drivers print (--meminfo): the WEIGHTS table (where
// each constant's space use ends, its own size) and the DATA table (for each operator that
// owns its tensor and is no input, output or constant: how far DATA reaches so far, its
// tensor and scratch, its command bytes and their running total); every size in bytes
// beside its `ls -sh` form. Plain C++.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ir/operator.hpp"

namespace npu::driver::report {

// `s` filled with spaces on the right to at least `width` characters (never cut).
std::string pad(const std::string& s, size_t width);
// Lower-case hexadecimal digits without prefix.
std::string hex(int64_t v);

extern const char* const WEIGHTS_BANNER;
extern const char* const DATA_BANNER;
std::string weights_header_1();
std::string weights_header_2();
std::string data_header_1();
std::string data_header_2();

// A byte count as `ls -sh` writes it: "512B", "1.5K", "2.0M" (powers of 1024, one decimal;
// the suffix chosen before the rounding, one up when the mantissa rounds to 1024).
std::string size_text(int64_t bytes);

struct Value {
    int64_t bytes = 0;
    std::string text;  // its size_text
};
Value sized(int64_t bytes);

std::string weight_row(const Value& cumulate_weight_size, const Value& weight_size, const std::string& name);

struct DataRow {
    Value cumulate_data_size, data_size, tmp_size, cumulate_cmd_size, cmd_size;
    std::string name;
};
std::string data_row(const DataRow& r);

// The whole report over the compile's operators in list order and its groups. Sizes are
// rounded up to 4 bytes; a command is `word_bytes` long. With `const_role_only`, the
// WEIGHTS table lists only the constants whose role is "const".
struct MemoryTables {
    std::vector<ir::Operator*> ops, inputs, outputs, constants;
    int64_t word_bytes = 4;
    bool const_role_only = false;
};
std::vector<std::string> memory_lines(const MemoryTables& t);

}  // namespace npu::driver::report
