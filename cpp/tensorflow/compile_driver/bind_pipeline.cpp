// The compile: checks, the operator graph with its input converters, shapes and fusion,
// roles, output converters, pruning and dependencies, the constants, weights and
// scratch sizes, memory, MCU structures, commands, reports.
#include "bind_passes.hpp"

namespace npu::compile_driver {

void compile_model(Compile& c, py::handle nodes, py::handle input_data) {
    driver::check_float_size();
    check_model(c, nodes);
    build_graph(c, nodes);
    insert_input_converters(c, ConverterNaming::Suffixed);
    c.set_ops(preprocess(c, c.ops(), c.host_settings().input_ops));
    driver::assign_io_roles(c.ops(), c.host_settings().input_ops, c.host_settings().output_ops);
    add_output_converters(c);
    remove_unused_constants(c);
    map_tensor_dependencies(c);
    remove_unread_operators(c);
    mark_constants(c);
    prepare_operators(c);
    plan_memory(c);
    place_mcu_structs(c);
    generate_commands(c);
    if (c.settings().verbose) report_operators(c);
    if (c.settings().meminfo) report_memory(c);
}

}  // namespace npu::compile_driver
