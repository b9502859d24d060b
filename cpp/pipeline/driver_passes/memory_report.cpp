#include "report_rows.hpp"

#include <cstdio>

namespace npu::compile_driver::report {

std::string pad(const std::string& s, size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string hex(int64_t v) {
    char buf[32];
    if (v < 0) std::snprintf(buf, sizeof buf, "-%llx", static_cast<unsigned long long>(-v));
    else std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

const char* const WEIGHTS_BANNER =
    "======================================= WEIGHTS ===========================================";
const char* const DATA_BANNER =
    "========================================= DATA ============================================";

std::string weights_header_1() { return pad("cumulative", 28) + pad("self", 40) + "name"; }
std::string weights_header_2() { return pad("weight_size", 28) + pad("weight_size", 40); }
std::string data_header_1() {
    return pad("cumulative", 28) + pad("self", 40) + pad("cumulative", 28) + pad("self", 28) + "name";
}
std::string data_header_2() {
    return pad("data_size+tmp_size", 28) + pad("data_size+tmp_size", 40) + pad("ins_size", 28) + pad("ins_size", 28);
}

namespace {
std::string sized(const Value& v) { return pad(" ( " + v.text + " ) ", 16); }
}  // namespace

std::string weight_row(const Value& cumulate_weight_size, const Value& weight_size, const std::string& name) {
    return "0x" + pad(hex(cumulate_weight_size.bytes), 6) + sized(cumulate_weight_size) + "    " +
           pad("0x" + hex(weight_size.bytes), 6) + sized(weight_size) + "    " + pad(name, 16);
}

std::string data_row(const DataRow& r) {
    return "0x" + pad(hex(r.cumulate_data_size.bytes), 6) + sized(r.cumulate_data_size) + "    " +
           pad("0x" + hex(r.data_size.bytes) + " + 0x" + hex(r.tmp_size.bytes), 18) +
           pad(" ( " + r.data_size.text + " + " + r.tmp_size.text + " ) ", 18) + "    0x" +
           pad(hex(r.cumulate_cmd_size.bytes), 6) + sized(r.cumulate_cmd_size) + "    0x" + pad(hex(r.cmd_size.bytes), 6) +
           sized(r.cmd_size) + "  " + pad(r.name, 16);
}

}  // namespace npu::compile_driver::report
