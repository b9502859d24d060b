// The memory report (driver_passes/memory_report.hpp) over the d180 compile's operators:
// every constant in WEIGHTS, a command UINT_SIZE bytes a word.
#include "bind_module_names.hpp"
#include "bind_passes.hpp"
#include "pipeline/driver_passes/memory_report.hpp"

namespace npu::compile_driver {

void report_memory(const Compile& c) {
    const OpList ops = c.op_list();
    driver::report::MemoryTables tables{driver::ir_operators(ops), driver::ir_operators(input_operators(c, ops)),
                                        driver::ir_operators(output_operators(c)),
                                        driver::ir_operators(driver::const_operators(ops))};
    tables.word_bytes = to_int(name("UINT_SIZE"), "UINT_SIZE");
    for (const std::string& line : driver::report::memory_lines(tables)) print_line(line);
}

}  // namespace npu::compile_driver
