// The model's counters (driver_passes/model_counts.hpp) printed, and the operator dump.
#include "bind_passes.hpp"
#include "pipeline/driver_passes/model_counts.hpp"

namespace npu::compile_driver {

// Fetches the operator list anew on each call and passes its IR operators to the driver's shared
// counting functions, then prints the resulting lines or returns the total.
void report_statistics(const Compile& c) {
    for (const std::string& line : driver::statistics_lines(driver::ir_operators(c.op_list()))) print_line(line);
}

int64_t weights_total(const Compile& c) { return driver::weights_total(driver::ir_operators(c.op_list())); }

int64_t flops_total(const Compile& c) { return driver::flops_total(driver::ir_operators(c.op_list())); }

void report_operators(const Compile& c) {
    // The listing and the totals share this one list, so the counts printed at the end describe
    // exactly the operators printed above them.
    const OpList ops = c.op_list();
    print_line("-----------OPS----------");
    for (const Op& o : ops) print_line(op::text(o));
    const std::vector<ir::Operator*> model = driver::ir_operators(ops);
    print_line("total ops: " + std::to_string(ops.size()));
    print_line("total weights num: " + std::to_string(driver::weights_total(model)));
    print_line("total flops:       " + std::to_string(driver::flops_total(model)));
    print_line("------------------------");
}

}  // namespace npu::compile_driver
