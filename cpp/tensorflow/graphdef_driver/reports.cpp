// Console reports: operator counts, the operator dump, the FLOPs total, the memory
// tables and the bandwidth table.
#include <cstdio>
#include <string>

#include "driver_names.hpp"
#include "methods.hpp"

namespace npu::graphdef_driver {
namespace {

const char* const CLOSING = "------------------------";

// Gives digits without the "0x", which callers add, and puts the sign in front: 255 becomes "ff"
// and -16 becomes "-10".
std::string hex(int64_t v) {
    char buf[32];
    if (v < 0) std::snprintf(buf, sizeof buf, "-%llx", static_cast<unsigned long long>(-v));
    else std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Pads on the right and never cuts: "ab" at width 4 gains two blanks, while a text longer than its
// width is kept whole and pushes the rest of its row to the right.
std::string left(const std::string& s, size_t width) { return s.size() >= width ? s : s + std::string(width - s.size(), ' '); }

// The gnu form is the short one with binary units, so 2048 reads "2.0K" and fits the narrow table
// cells.
std::string human(int64_t v) {
    return text(name("humanize").attr("naturalsize")(v, py::arg("gnu") = true));
}

// A vector searched linearly, not a map, keeps the types in order of first appearance: Conv, Relu,
// Conv prints "Conv = 2" and then "Relu = 1".
void statistics(py::object self) {
    std::vector<std::pair<std::string, int64_t>> counts;
    for (py::handle op : self.attr("_ops")) {
        const std::string t = text(op.attr("type"));
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == t; });
        if (it == counts.end()) counts.emplace_back(t, 1);
        else ++it->second;
    }
    for (const auto& [t, n] : counts) print_line(t + " = " + std::to_string(n));
}

void ops_dump(py::object self) {
    print_line("-----------OPS----------");
    for (py::handle op : self.attr("_ops")) print_line(text(op));
    print_line("total ops num: " + std::to_string(py::len(self.attr("_ops"))));
    print_line(CLOSING);
}

// The sum is kept as a Python integer, which cannot overflow, and is converted once at the end, so
// only the final total has to fit 64 bits. Calling __add__ directly skips Python's reflected
// addition, so profiler() has to return an int.
void ops_profiler(py::object self) {
    print_line("----------MODEL PROFILE-----------");
    py::object total = py::int_(0);
    for (py::handle op : self.attr("_ops")) total = total.attr("__add__")(op.attr("profiler")());
    print_line("total flops: " + std::to_string(to_int(total, "flops")));
    print_line(CLOSING);
}

std::string weight_row(py::handle op, int64_t weight_size, int64_t cumulate) {
    return "0x" + left(hex(cumulate), 6) + left(" ( " + human(cumulate) + " ) ", 16) + "    " +
           left("0x" + hex(weight_size), 6) + left(" ( " + human(weight_size) + " ) ", 16) + "    " +
           left(text(op.attr("name")), 16);
}

// The first three columns come to 28, 40 and 28 characters with their gaps (2+6+16+4, 18+18+4,
// 2+6+16+4), the widths print_mem_info gives its titles. Change the two together.
std::string data_row(py::handle op, int64_t data_size, int64_t tmp_size, int64_t cumulate_data, int64_t cmd_size,
                     int64_t cumulate_cmd) {
    return "0x" + left(hex(cumulate_data), 6) + left(" ( " + human(cumulate_data) + " ) ", 16) + "    " +
           left("0x" + hex(data_size) + " + 0x" + hex(tmp_size), 18) +
           left(" ( " + human(data_size) + " + " + human(tmp_size) + " ) ", 18) + "    0x" + left(hex(cumulate_cmd), 6) +
           left(" ( " + human(cumulate_cmd) + " ) ", 16) + "    0x" + left(hex(cmd_size), 6) +
           left(" ( " + human(cmd_size) + " ) ", 16) + "  " + left(text(op.attr("name")), 16);
}

int64_t align_4(py::handle v) { return to_int(name("align_4B")(v), "align_4B"); }

// Meaningful only once memory is planned and the commands are generated, as it reads data_addr,
// tmp_addr and the length of cmd from the operators.
void print_mem_info(py::object self) {
    print_line("======================================= WEIGHTS ===========================================");
    print_line(left("cumulative", 28) + left("self", 40) + "name");
    print_line(left("weight_size", 28) + left("weight_size", 40));
    py::object ops = self.attr("_ops");
    py::list input_ops = call(self, "_get_input_ops", ops);
    py::list output_ops = call(self, "_get_output_ops", ops);
    py::list const_ops = call(self, "_get_const_ops", ops);
    for (py::handle op : const_ops) {
        if (text(op.attr("io_type")) != "const") continue;
        const int64_t weight_size = align_4(op.attr("size"));
        // The cumulative figure is the end address of this constant, not a running sum: size 16 at
        // address 64 shows 80, or 0x50.
        const int64_t cumulate = to_int(op.attr("data_addr"), "data_addr") + weight_size;
        print_line(weight_row(op, weight_size, cumulate));
    }
    print_line("========================================= DATA ============================================");
    print_line(left("cumulative", 28) + left("self", 40) + left("cumulative", 28) + left("self", 28) + "name");
    print_line(left("data_size+tmp_size", 28) + left("data_size+tmp_size", 40) + left("ins_size", 28) +
               left("ins_size", 28));
    // The two totals grow differently: commands add up row by row, while data is the highest end
    // address seen so far, because operators may share the same memory at different times.
    int64_t cumulate_cmd = 0, cumulate_data = 0;
    for (py::handle op : ops) {
        // Operators skipped here add nothing to the command total either, so ins_size covers the
        // listed rows and not the whole command content.
        if (contains(input_ops, op) || contains(output_ops, op) || contains(const_ops, op) || !is_no_ref(op)) continue;
        const int64_t data_size = align_4(op.attr("size"));
        const int64_t tmp_size = align_4(op.attr("tmp_size"));
        // After an operator ending at 64, one at address 0 with size 32 leaves the mark at 64;
        // scratch of 16 at address 64 then lifts it to 80.
        cumulate_data = std::max(cumulate_data, to_int(op.attr("data_addr"), "data_addr") + data_size);
        cumulate_data = std::max(cumulate_data, to_int(op.attr("tmp_addr"), "tmp_addr") + tmp_size);
        // cmd is a list of 32-bit words, hence four bytes for each: 10 words count as 40 bytes.
        const int64_t cmd_size = static_cast<int64_t>(py::len(op.attr("cmd"))) * 4;
        cumulate_cmd += cmd_size;
        print_line(data_row(op, data_size, tmp_size, cumulate_data, cmd_size, cumulate_cmd));
    }
}

// The operator list plays no part: the counters belong to the instr_gen module, so the table shows
// whatever was counted since they were last reset, which compile_model does at its start.
void print_bw_info(py::object) {
    py::object bw_infos = name("instr_gen").attr("get_model_bw_info")();
    py::object read = item(bw_infos, "read");
    py::object write = item(bw_infos, "write");
    py::list titles;
    for (const char* t : {"", "read", "write", "total"}) titles.append(t);
    py::object table = name("PrettyTable")(titles);
    // The rows follow the keys of `read`, and `write` is looked up with the same keys, so a space
    // present in only one of the two does not get a proper row.
    for (py::handle addr_type : read) {
        py::object r = read[addr_type], w = write[addr_type];
        py::list row;
        row.append(addr_type);
        row.append(r);
        row.append(w);
        row.append(r.attr("__add__")(w));
        table.attr("add_row")(row);
    }
    print_line(std::string(40, '='));
    print_line("Bandwidth Information:");
    print_line(text(table));
}

}  // namespace

// These strings are the method names Python callers use. The bound functions take the driver
// object first, which is why print_bw_info accepts an argument it ignores.
void bind_reports(py::handle cls) {
    def_method(cls, "statistics", &statistics);
    def_method(cls, "print_mem_info", &print_mem_info);
    def_method(cls, "print_bw_info", &print_bw_info);
    def_method(cls, "ops_dump", &ops_dump);
    def_method(cls, "ops_profiler", &ops_profiler);
}

}  // namespace npu::graphdef_driver
