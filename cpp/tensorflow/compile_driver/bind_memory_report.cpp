// The memory report: where the constants end in WEIGHT, and for every working operator
#include <algorithm>
// the DATA high-water mark, its own tensor and scratch, and its command bytes.
#include "bind_module_names.hpp"
#include "bind_passes.hpp"
#include "report_rows.hpp"

namespace npu::compile_driver {
namespace {

int64_t align_4(int64_t v) { return (v + 3) / 4 * 4; }

report::Value sized(int64_t bytes) {
    return {bytes, str_of(name("humanize").attr("naturalsize")(bytes, py::arg("gnu") = true))};
}

}  // namespace

void report_memory(const Compile& c) {
    const OpList ops = c.op_list();
    print_line(report::WEIGHTS_BANNER);
    print_line(report::weights_header_1());
    print_line(report::weights_header_2());
    const OpList inputs = input_operators(c, ops), outputs = output_operators(c);
    const OpList constants = driver::const_operators(ops);
    for (const Op& o : constants) {
        const int64_t weight_size = align_4(op::size(o));
        print_line(report::weight_row(sized(op::data_addr(o) + weight_size), sized(weight_size), op::name(o)));
    }
    print_line(report::DATA_BANNER);
    print_line(report::data_header_1());
    print_line(report::data_header_2());
    OpSet skipped(constants);
    for (const OpList* list : {&inputs, &outputs})
        for (const Op& o : *list) skipped.add(o);
    int64_t cumulate_data_size = 0, cumulate_cmd_size = 0;
    const int64_t word_bytes = to_int(name("UINT_SIZE"), "UINT_SIZE");
    for (const Op& o : ops) {
        if (skipped.has(o) || !op::owns_tensor(o)) continue;
        const int64_t data_size = align_4(op::size(o)), tmp_size = align_4(op::tmp_size(o));
        cumulate_data_size = std::max(cumulate_data_size, op::data_addr(o) + data_size);
        cumulate_data_size = std::max(cumulate_data_size, op::tmp_addr(o) + tmp_size);
        const int64_t cmd_size = static_cast<int64_t>(op::command_count(o)) * word_bytes;
        cumulate_cmd_size += cmd_size;
        report::DataRow row{sized(cumulate_data_size), sized(data_size), sized(tmp_size), sized(cumulate_cmd_size),
                            sized(cmd_size), op::name(o)};
        print_line(report::data_row(row));
    }
}

}  // namespace npu::compile_driver
