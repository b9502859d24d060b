// Console reports: operator counts, the operator dump, the FLOPs total, the memory
// tables and the bandwidth table.
#include <cstdio>
#include <string>

#include "commands/instr_gen/bind_traffic.hpp"
#include "common/shape_math.hpp"
#include "host_names.hpp"
#include "passes.hpp"

namespace npu::graphdef_driver {
namespace {

const char* const CLOSING = "------------------------";

std::string hex(int64_t v) {
    char buf[32];
    if (v < 0) std::snprintf(buf, sizeof buf, "-%llx", static_cast<unsigned long long>(-v));
    else std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string left(const std::string& s, size_t width) { return s.size() >= width ? s : s + std::string(width - s.size(), ' '); }

std::string human(int64_t v) { return str_of(name("humanize").attr("naturalsize")(v, py::arg("gnu") = true)); }

std::string weight_row(const std::string& name, int64_t weight_size, int64_t cumulate) {
    return "0x" + left(hex(cumulate), 6) + left(" ( " + human(cumulate) + " ) ", 16) + "    " +
           left("0x" + hex(weight_size), 6) + left(" ( " + human(weight_size) + " ) ", 16) + "    " +
           left(name, 16);
}

std::string data_row(const std::string& name, int64_t data_size, int64_t tmp_size, int64_t cumulate_data, int64_t cmd_size,
                     int64_t cumulate_cmd) {
    return "0x" + left(hex(cumulate_data), 6) + left(" ( " + human(cumulate_data) + " ) ", 16) + "    " +
           left("0x" + hex(data_size) + " + 0x" + hex(tmp_size), 18) +
           left(" ( " + human(data_size) + " + " + human(tmp_size) + " ) ", 18) + "    0x" + left(hex(cumulate_cmd), 6) +
           left(" ( " + human(cumulate_cmd) + " ) ", 16) + "    0x" + left(hex(cmd_size), 6) +
           left(" ( " + human(cmd_size) + " ) ", 16) + "  " + left(name, 16);
}

}  // namespace

void report_statistics(const Compile& c) {
    std::vector<std::pair<std::string, int64_t>> counts;
    for (const Op& o : c.op_list()) {
        const std::string t = op::type(o);
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& k) { return k.first == t; });
        if (it == counts.end()) counts.emplace_back(t, 1);
        else ++it->second;
    }
    for (const auto& [t, n] : counts) print_line(t + " = " + std::to_string(n));
}

void report_operators(const Compile& c) {
    const OpList ops = c.op_list();
    print_line("-----------OPS----------");
    for (const Op& o : ops) print_line(op::text(o));
    print_line("total ops num: " + std::to_string(ops.size()));
    print_line(CLOSING);
}

void report_flops(const Compile& c) {
    print_line("----------MODEL PROFILE-----------");
    int64_t total = 0;
    for (const Op& o : c.op_list()) total = checked_add(total, op::flops(o));
    print_line("total flops: " + std::to_string(total));
    print_line(CLOSING);
}

void report_memory(const Compile& c) {
    const OpList ops = c.op_list();
    const OpList inputs = input_operators(c), outputs = output_operators(c), constants = const_operators(ops);
    print_line("======================================= WEIGHTS ===========================================");
    print_line(left("cumulative", 28) + left("self", 40) + "name");
    print_line(left("weight_size", 28) + left("weight_size", 40));
    for (const Op& o : constants) {
        if (op::io_type(o) != "const") continue;
        const int64_t weight_size = ceil_align(op::size(o), 4);
        print_line(weight_row(op::name(o), weight_size, op::data_addr(o) + weight_size));
    }
    print_line("========================================= DATA ============================================");
    print_line(left("cumulative", 28) + left("self", 40) + left("cumulative", 28) + left("self", 28) + "name");
    print_line(left("data_size+tmp_size", 28) + left("data_size+tmp_size", 40) + left("ins_size", 28) +
               left("ins_size", 28));
    OpSet grouped(inputs);
    for (const OpList* list : {&outputs, &constants})
        for (const Op& o : *list) grouped.add(o);
    int64_t cumulate_cmd = 0, cumulate_data = 0;
    for (const Op& o : ops) {
        if (grouped.has(o) || !op::owns_tensor(o)) continue;
        const int64_t data_size = ceil_align(op::size(o), 4);
        const int64_t tmp_size = ceil_align(op::tmp_size(o), 4);
        cumulate_data = std::max(cumulate_data, op::data_addr(o) + data_size);
        cumulate_data = std::max(cumulate_data, op::tmp_addr(o) + tmp_size);
        const int64_t cmd_size = static_cast<int64_t>(op::command_count(o)) * 4;
        cumulate_cmd += cmd_size;
        print_line(data_row(op::name(o), data_size, tmp_size, cumulate_data, cmd_size, cumulate_cmd));
    }
}

instr::traffic::Traffic compile_traffic(Compile& c) {
    // What the compile's commands move: each operator counts its own (the lowering's runs,
    // the requests it handed the generator), so a compile's total is theirs, whatever
    // else the process compiled before or since.
    instr::traffic::Traffic total;
    for (const Op& o : c.op_list()) {
        const instr::traffic::Traffic& t = op::command_traffic(o);
        for (size_t i = 0; i < instr::traffic::SPACES.size(); ++i) {
            total.read[i] = checked_add(total.read[i], t.read[i]);
            total.write[i] = checked_add(total.write[i], t.write[i]);
        }
    }
    return total;
}

void report_bandwidth(Compile& c) { report_bandwidth(compile_traffic(c)); }

void report_bandwidth(const instr::traffic::Traffic& traffic) {
    py::dict bw_infos = instr::traffic::record_of(traffic);
    py::object read = bw_infos["read"], write = bw_infos["write"];
    py::list titles;
    for (const char* t : {"", "read", "write", "total"}) titles.append(t);
    py::object table = name("PrettyTable")(titles);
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
    print_line(str_of(table));
}

}  // namespace npu::graphdef_driver
