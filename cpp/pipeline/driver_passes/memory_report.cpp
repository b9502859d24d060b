/*
 * Builds the text of the memory report as a list of lines and prints nothing itself. memory_lines
 * walks the constants and then the operators, turns byte counts into Values through sized, so that
 * number and readable form stay together, and hands them to weight_row or data_row, which only lay
 * out columns. The running totals live in memory_lines, so the order of the operator list decides
 * the cumulative figures of a DATA row.
 */
#include "memory_report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/pointer_map.hpp"
#include "common/shape_math.hpp"

namespace npu::driver::report {

std::string pad(const std::string& s, size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// The sign goes in front of the magnitude's digits: -26 gives "-1a", not a two's complement
// pattern.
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

std::string in_brackets(const Value& v) { return pad(" ( " + v.text + " ) ", 16); }

std::string one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

}  // namespace

std::string size_text(int64_t bytes) {
    static const char SUFFIXES[] = "KMGTPEZY";
    const int suffixes = static_cast<int>(sizeof SUFFIXES - 1);
    const double value = static_cast<double>(bytes), magnitude = std::fabs(value);
    if (magnitude < 1024) return std::to_string(bytes) + "B";
    // Magnitudes below 1024 have returned, so exp is at least 1 and exp - 1 a valid index; 1536
    // gives exp 1 and "1.5K".
    int exp = static_cast<int>(std::min(std::log(magnitude) / std::log(1024.0), static_cast<double>(suffixes)));
    // 1048575 bytes are 1023.999K, which would print as "1024.0K"; the step up makes it "1.0M".
    if (exp < suffixes && std::fabs(std::stod(one_decimal(magnitude / std::pow(1024.0, exp)))) >= 1024) ++exp;
    return one_decimal(value / std::pow(1024.0, exp)) + SUFFIXES[exp - 1];
}

Value sized(int64_t bytes) { return {bytes, size_text(bytes)}; }

std::string weight_row(const Value& cumulate_weight_size, const Value& weight_size, const std::string& name) {
    return "0x" + pad(hex(cumulate_weight_size.bytes), 6) + in_brackets(cumulate_weight_size) + "    " +
           pad("0x" + hex(weight_size.bytes), 6) + in_brackets(weight_size) + "    " + pad(name, 16);
}

// The padded widths add up to the 28, 40 and 28 of the data headers' first three columns; a figure
// too long for its pad shifts the rest of the row.
std::string data_row(const DataRow& r) {
    return "0x" + pad(hex(r.cumulate_data_size.bytes), 6) + in_brackets(r.cumulate_data_size) + "    " +
           pad("0x" + hex(r.data_size.bytes) + " + 0x" + hex(r.tmp_size.bytes), 18) +
           pad(" ( " + r.data_size.text + " + " + r.tmp_size.text + " ) ", 18) + "    0x" +
           pad(hex(r.cumulate_cmd_size.bytes), 6) + in_brackets(r.cumulate_cmd_size) + "    0x" + pad(hex(r.cmd_size.bytes), 6) +
           in_brackets(r.cmd_size) + "  " + pad(r.name, 16);
}

std::vector<std::string> memory_lines(const MemoryTables& t) {
    std::vector<std::string> lines{WEIGHTS_BANNER, weights_header_1(), weights_header_2()};
    for (ir::Operator* o : t.constants) {
        if (t.const_role_only && o->io_type() != "const") continue;
        const int64_t weight_size = ceil_align(o->size(), 4);
        // The cumulative figure is where this constant ends, not a sum: 10 bytes at address 32
        // take 12 and end at 0x2c.
        lines.push_back(weight_row(sized(o->data_addr + weight_size), sized(weight_size), o->name_));
    }
    lines.insert(lines.end(), {DATA_BANNER, data_header_1(), data_header_2()});
    // All constants go in, so one that const_role_only kept out of WEIGHTS does not turn up in
    // DATA.
    PointerSet<const ir::Operator> grouped;
    for (const auto* list : {&t.inputs, &t.outputs, &t.constants})
        for (const ir::Operator* o : *list) grouped.insert(o);
    int64_t cumulate_data = 0, cumulate_cmd = 0;
    for (ir::Operator* o : t.ops) {
        if (grouped.contains(o) || o->ref_mode != ir::RefMode::NoRef) continue;
        const int64_t data_size = ceil_align(o->size(), 4), tmp_size = ceil_align(o->tmp_size, 4);
        // A high-water mark, not a sum: after an operator that reaches 80, one ending at 32 leaves
        // it at 80.
        cumulate_data = std::max(cumulate_data, o->data_addr + data_size);
        cumulate_data = std::max(cumulate_data, o->tmp_addr + tmp_size);
        const int64_t cmd_size = checked_mul(static_cast<int64_t>(o->cmd_words.size()), t.word_bytes);
        // Command bytes do add up, but only over the operators listed: a skipped one's commands
        // are not in the total.
        cumulate_cmd = checked_add(cumulate_cmd, cmd_size);
        lines.push_back(data_row({sized(cumulate_data), sized(data_size), sized(tmp_size), sized(cumulate_cmd),
                                  sized(cmd_size), o->name_}));
    }
    return lines;
}

}  // namespace npu::driver::report
