// The text of the memory report's lines: banners, headers and the fixed-width rows of
// the WEIGHTS and DATA tables. Sizes come already rendered (the host's natural-size
// text). Plain C++.
#pragma once

#include <cstdint>
#include <string>

namespace npu::compile_driver::report {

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

struct Value {
    int64_t bytes = 0;
    std::string text;  // its natural-size form
};

std::string weight_row(const Value& cumulate_weight_size, const Value& weight_size, const std::string& name);

struct DataRow {
    Value cumulate_data_size, data_size, tmp_size, cumulate_cmd_size, cmd_size;
    std::string name;
};
std::string data_row(const DataRow& r);

}  // namespace npu::compile_driver::report
