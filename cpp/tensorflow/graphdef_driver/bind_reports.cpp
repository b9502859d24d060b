// The console reports on the driver: the plain tables (report_tables.hpp) printed, and the
// two that read host objects, the operator dump (each operator's own text) and the
// bandwidth table (the host's table printer).
#include <string>

#include "commands/instr_gen/bind_traffic.hpp"
#include "bind_module_names.hpp"
#include "bind_passes.hpp"
#include "pipeline/driver_passes/memory_report.hpp"
#include "pipeline/driver_passes/model_counts.hpp"
#include "report_tables.hpp"

namespace npu::graphdef_driver {
namespace {

void print_lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) print_line(line);
}

}  // namespace

void report_statistics(const Compile& c) { print_lines(driver::statistics_lines(driver::ir_operators(c.op_list()))); }

// The total counts the whole list as it stands at the call, so separate-output copies already
// appended are included.
void report_operators(const Compile& c) {
    const OpList ops = c.op_list();
    print_line("-----------OPS----------");
    for (const Op& o : ops) print_line(op::text(o));
    print_line("total ops num: " + std::to_string(ops.size()));
    print_line("------------------------");
}

void report_flops(const Compile& c) { print_lines(flops_lines(driver::ir_operators(c.op_list()))); }

void report_memory(const Compile& c) {
    const OpList ops = c.op_list();
    // The full list comes first, then three subsets of it picked by role; an operator in a subset
    // is therefore also in the first table.
    driver::report::MemoryTables tables{driver::ir_operators(ops), driver::ir_operators(input_operators(c)),
                                        driver::ir_operators(output_operators(c)),
                                        driver::ir_operators(const_operators(ops))};
    tables.const_role_only = true;
    print_lines(driver::report::memory_lines(tables));
}

// The argument is a list of IR operators and not a Compile, so this resolves to another overload
// and does not call itself.
instr::traffic::Traffic compile_traffic(Compile& c) { return graphdef_driver::compile_traffic(driver::ir_operators(c.op_list())); }

// Sums the operators' traffic again on each call; a caller that already holds the total passes it
// to the overload below, as the reports pass does.
void report_bandwidth(Compile& c) { report_bandwidth(compile_traffic(c)); }

void report_bandwidth(const instr::traffic::Traffic& traffic) {
    py::dict bw_infos = instr::traffic::record_of(traffic);
    py::object read = bw_infos["read"], write = bw_infos["write"];
    py::list titles;
    for (const char* t : {"", "read", "write", "total"}) titles.append(t);
    py::object table = name("PrettyTable")(titles);
    // The rows follow the keys of `read`, and `write` is looked up under the same key, so both
    // maps need the same spaces; one found only in `write` would get no row.
    for (py::handle addr_type : read) {
        py::object r = read[addr_type], w = write[addr_type];
        py::list row;
        row.append(addr_type);
        row.append(r);
        row.append(w);
        // Python's own addition gives the total, so 3 read and 2 written show 5. Calling the
        // method directly skips the reflected fallback of `+`, so both counts need to be of the
        // same number type.
        row.append(r.attr("__add__")(w));
        table.attr("add_row")(row);
    }
    print_line(std::string(40, '='));
    print_line("Bandwidth Information:");
    print_line(str_of(table));
}

}  // namespace npu::graphdef_driver
