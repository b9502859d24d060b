// npu_compiler.d180.compile_driver: the d180 compile driver, CompileDriver. The host loads
// the frozen graph and hands its node list (and the loaded graph) to process_ops (or
// quant_ops); every method is a thin call of its pass (bind_passes.hpp) on a Compile that
// reads the settings once.
#include "host/content_store_host.hpp"
#include "host/python_host.hpp"
#include "bind_module_names.hpp"
#include "bind_passes.hpp"
#include "roles.hpp"
#include "pipeline/driver_passes/bind_graph_release.hpp"
#include "pipeline/driver_passes/bind_shared_passes.hpp"

using namespace npu;
using namespace npu::compile_driver;

namespace {

// A compile that keeps the loaded graph (for a host or the calibration's runs) keeps it
// whole: the contents the loader left in the content store go back into it.
void keep_whole(py::handle graph) {
    if (graph.is_none()) return;
    py::object graph_def = graph.attr("graph_def");
    if (!graph_def.is_none()) write_back_contents(graph_def);
}

// The nodes an entry compiles: those given, else the given graph's (a host that loads the
// graph hands it alone, on every target).
py::object graph_nodes(const Compile& c, py::object nodes) {
    if (!nodes.is_none() || py::getattr(c.driver(), "_loaded_graph", py::none()).is_none()) return nodes;
    return c.host_settings().graph_def.attr("node");
}

void bind_entries(py::handle cls) {
    // Each entry has its own default map, made once, never written.
    // `graph`, a LoadedGraph of the TensorFlow driver's loader, gives the model's MD5, the
    // GraphDef the calibration runs and the input order; without it they are PB_MD5,
    // GRAPH_DEF and SORTED_INPUT_OPS. The driver keeps it for pack_into_parcel.
    // `keep_graph` false (npuc): the compile takes the loaded graph's GraphDef over (the
    // host's LoadedGraph is left without one) and once the operators are built holds it
    // without the constants' contents. Both entries compile the graph's nodes when `nodes`
    // is None, by the graph's interface.
    def_method(cls, "process_ops", [](py::object self, py::object nodes, py::object /*input_data*/, py::object graph,
                                      bool keep_graph) {
        if (keep_graph) keep_whole(graph);
        py::setattr(self, "_loaded_graph", keep_graph ? graph : driver::taken_over(graph));
        Compile c(self);
        c.fill_compile_context(name("Config"), "d180");
        c.keep_graph(keep_graph);
        c.give_nodes(graph_nodes(c, nodes));
        compile_model(c);
    }, py::arg("nodes") = py::none(), py::arg("input_data") = py::dict(), py::kw_only(), py::arg("graph") = py::none(),
       py::arg("keep_graph") = true);
    def_method(cls, "quant_ops", [](py::object self, py::object nodes, py::object /*input_data*/, py::object graph) {
        keep_whole(graph);
        py::setattr(self, "_loaded_graph", graph);
        Compile c(self);
        c.fill_compile_context(name("Config"), "d180");
        c.keep_graph(true);
        c.give_nodes(graph_nodes(c, nodes));
        return calibrate(c);
    }, py::arg("nodes") = py::none(), py::arg("input_data") = py::dict(), py::kw_only(), py::arg("graph") = py::none());
    def_method(cls, "pack_into_parcel", driver::on_compile<Compile>([](Compile& c) { return build_parcel(c); }));
    def_method(cls, "close", [](py::object) {});
}

void bind_front_end(py::handle cls) {
    def_method(cls, "check_ops_type", [](py::object, py::object nodes) {
        return driver::check_operation_types(nodes, name("OpsFactory"));
    }, py::arg("nodes"));
    def_method(cls, "check_input_ops", [](py::object, py::object nodes, py::object input_ops) {
        return driver::check_graph_inputs(nodes, input_ops);
    }, py::arg("nodes"), py::arg("input_ops"));
    def_method(cls, "preprocess", [](py::object self, py::object graph_ops, py::object input_ops, py::object,
                                     py::object) {
        Compile c(self);
        return preprocess(c, graph_ops, input_ops);
    }, py::arg("graph_ops"), py::arg("input_ops"), py::arg("input_data"), py::arg("output_ops"));
    def_method(cls, "_fuse_ops", [](py::object self, py::object graph_ops) {
        Compile c(self);
        fuse_operators(c, graph_ops);
    }, py::arg("graph_ops"));
    def_method(cls, "_match_pattern", [](py::object, py::object ops, py::object pattern) {
        return driver::match_pattern(ops, pattern);
    }, py::arg("ops"), py::arg("pattern"));
}

void bind_roles(py::handle cls) {
    def_method(cls, "set_io_type", [](py::object, py::object ops_list, py::object input_op_names,
                                      py::object output_op_names) {
        driver::assign_io_roles(ops_list, input_op_names, output_op_names);
    }, py::arg("ops_list"), py::arg("input_op_names"), py::arg("output_op_names"));
    def_method(cls, "_get_const_ops", [](py::object, py::object ops) {
        return to_host_list(driver::const_operators(op_list(ops)));
    }, py::arg("ops"));
    def_method(cls, "_get_input_ops", [](py::object self, py::object ops) {
        return to_host_list(input_operators(Compile(self), op_list(ops)));
    }, py::arg("ops"));
    // Scans the driver's own list, whatever list it is given.
    def_method(cls, "_get_output_ops", [](py::object self, py::object) {
        return to_host_list(output_operators(Compile(self)));
    }, py::arg("ops"));
    def_method(cls, "get_exclude_in_ops", [](py::object, py::object in_ops, py::object ops) {
        return to_host_list(driver::linked_ops(excluded_inputs(driver::ir_operators(op_list(in_ops)),
                                                               driver::ir_operators(op_list(ops)))));
    }, py::arg("in_ops"), py::arg("ops"));
}

void bind_memory(py::handle cls) {
    def_method(cls, "_process_ops_static_data_memory", [](py::object self, py::object ops, py::object memory_planner,
                                                          py::object is_weight) {
        Planner planner(memory_planner);
        Compile c(self);
        place_static(c, op_list(ops), planner, truthy(is_weight));
    }, py::arg("ops"), py::arg("memory_planner"), py::arg("is_weight") = false);
    def_method(cls, "_process_ops_rodata_memory", [](py::object self, py::object ops, py::object memory_planner) {
        Planner planner(memory_planner);
        Compile c(self);
        place_read_only(c, op_list(ops), planner);
    }, py::arg("ops"), py::arg("memory_planner"));
    def_method(cls, "_process_ops_dynamic_data_memory", [](py::object self, py::object ops, py::object memory_planner) {
        Planner planner(memory_planner);
        Compile c(self);
        place_dynamic(c, op_list(ops), planner);
    }, py::arg("ops"), py::arg("memory_planner"));
}

void bind_reports(py::handle cls) {
    def_method(cls, "ops_dump", driver::on_compile<Compile>([](Compile& c) { report_operators(c); }));
    def_method(cls, "print_mem_info", driver::on_compile<Compile>([](Compile& c) { report_memory(c); }));
    def_method(cls, "statistics", driver::on_compile<Compile>([](Compile& c) { report_statistics(c); }));
    def_method(cls, "get_weights_num", driver::on_compile<Compile>([](Compile& c) { return weights_total(c); }));
    def_method(cls, "get_flop_count", driver::on_compile<Compile>([](Compile& c) { return flops_total(c); }));
}

}  // namespace

NPU_MODULE(compile_driver, m) {
    m.doc() = "d180 compile driver: a frozen graph's node list to chained NPU command words and a Parcel.";
    bind_module_names(m);
    py::object cls = make_class(m, "CompileDriver", py::dict(),
                                "Compiles one model for the d180 generation: process_ops(nodes), then pack_into_parcel.");
    def_method(cls, "__init__", [](py::object self) {
        py::setattr(self, "_ops", py::list());
        py::setattr(self, "_loaded_graph", py::none());
        driver::renew_services(self, name("ReferenceTracker"), name("DependencyTracker"), name("MemoryPlanner"));
        py::setattr(self, "_firmware_registry", name("FirmwareRegistry")());
        py::setattr(self, "_timeline", name("Timeline")());
    });
    bind_entries(cls);
    bind_front_end(cls);
    bind_roles(cls);
    bind_memory(cls);
    bind_reports(cls);
    driver::bind_passes(m, cls, compile_passes());
    driver::bind_operator_count(cls);
}
