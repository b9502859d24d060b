// The compile as a pass list: checks, the operator graph with its input converters,
// shapes and fusion, roles, output converters, pruning and dependencies, the constants,
// weights and scratch sizes, memory, MCU structures, commands, reports.
#include "bind_passes.hpp"
#include "pipeline/driver_passes/bind_graph_release.hpp"
#include "pipeline/driver_passes/bind_shared_passes.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::compile_driver {
namespace {

using driver::PassList;

void check_nodes(Compile& c) { check_model(c, c.nodes()); }
void operator_graph(Compile& c) { build_graph(c, c.nodes()); }
void input_converters(Compile& c) { insert_input_converters(c, ConverterNaming::Suffixed); }
void shapes_and_fusion(Compile& c) { c.set_ops(preprocess(c, c.ops(), c.host_settings().input_ops)); }
void io_roles(Compile& c) { passes::assign_io_roles(c.graph(), c.settings()); }

// Once the operators are built, unless the entry keeps the graph whole: the graph without
// the constants' contents, which the Const operators hold.
void hold_graph_without_contents(Compile& c) {
    if (c.keeps_graph()) return;
    c.hold_graph(driver::release_contents(c.host_settings().graph_def, c.op_list(), c.let_absorbed_go()));
    driver::give_back_free_memory();
}

// Likewise, once the commands are written and reported.
void drop_unlaid_values(Compile& c) {
    if (!c.keeps_graph()) driver::drop_unlaid_values(c.op_list());
}

void reports(Compile& c) {
    if (c.settings().verbose) report_operators(c);
    if (c.settings().meminfo) report_memory(c);
}

}  // namespace

const PassList<Compile>& compile_passes() {
    static const PassList<Compile> passes = driver::joined<Compile>({
        {
            driver::element_size_check<Compile>("checks"),
            {"check operation types and inputs", "checks", &check_nodes},
            {"build the operator graph", "shapes", &operator_graph},
            {"insert input converters", "shapes", &input_converters},
            {"settle shapes and fuse", "shapes", &shapes_and_fusion},
            {"assign I/O roles", "roles", &io_roles},
            {"add output converters", "roles", &add_output_converters},
            {"hold the graph without the constants' contents", "roles", &hold_graph_without_contents},
        },
        driver::dependency_passes<Compile>("roles"),
        {
            driver::constant_marking<Compile>("roles"),
            {"lay out weights and size scratch", "weights", &prepare_operators},
            {"plan memory", "planning", &plan_memory, "_process_memory"},
            {"place MCU structures", "planning", &place_mcu_structs},
            {"generate and chain commands", "commands", &generate_commands, "generate_cmd"},
            driver::named_weight_check<Compile>("commands"),
            {"report", "reports", &reports},
            {"let the values before layout go", "reports", &drop_unlaid_values},
        },
    });
    return passes;
}

void compile_model(Compile& c) {
    driver::StageClock clock;
    driver::run_timed(c, compile_passes(), clock);
}

}  // namespace npu::compile_driver
