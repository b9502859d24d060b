// The two entries as pass lists. A compile: fresh services, load, check, build the
// operator list, give roles, add the separate outputs, check the states, prune, map
// dependencies, prepare every operator, plan memory, generate and chain the commands,
// report. A calibration shares the front end up to the separate outputs, then runs the
// Q search.
#include "commands/instr_gen/bind_traffic.hpp"
#include "host/content_store_host.hpp"
#include "bind_module_names.hpp"
#include "bind_passes.hpp"
#include "pipeline/driver_passes/bind_graph_release.hpp"
#include "pipeline/driver_passes/bind_shared_passes.hpp"
#include "pipeline/driver_passes/compression_refusal.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::graphdef_driver {
namespace {

using driver::PassList;

void fresh_services(Compile& c) {
    // Every compile starts from fresh trackers and planner, so a second compile on the
    // same driver records nothing on top of the first.
    c.renew_services();
}

void check_model(Compile& c) {
    py::object nodes = c.graph_def().attr("node");
    driver::refuse_weight_compression(c.compile_context().weights, "v120");
    require_operation_types(nodes);
    if (!check_graph_inputs(nodes, c.host_settings().input_ops)) fail_with_type_error("Some input_ops are mismatch!");
}

void operator_list(Compile& c) {
    const HostSettings& h = c.host_settings();
    c.set_ops(build_operators(c, c.graph_def().attr("node"), h.input_ops, c.input_data(), h.output_ops));
}

void io_roles(Compile& c) { passes::assign_io_roles(c.graph(), c.settings()); }

void state_pairs(Compile& c) { check_states(input_operators(c), output_operators(c)); }

void weights(Compile& c) {
    driver::NodeNote note;
    driver::lay_out_weights(c.graph(), c.settings(), c.keeps_graph(), &note);
}

// Each operator sizes its scratch, then its weight cache; each over the whole list.
void scratch_and_cache_sizes(Compile& c) {
    ir::CompileGraph& g = c.graph();
    driver::NodeNote note;
    passes::size_scratch(g, c.settings(), &note);
    passes::size_caches(g, c.settings(), &note);
}

// Every operator's words, one after another in CMD; the chain ends on the model's last
// command, in the chained form.
void commands(Compile& c) { driver::lay_out_and_close_commands(c, c.settings(), true); }

void reports(Compile& c) {
    if (c.settings().verbose) {
        report_operators(c);
        report_flops(c);
    }
    if (c.settings().meminfo) report_memory(c);
    const instr::traffic::Traffic traffic = compile_traffic(c);
    report_bandwidth(traffic);
    // The compile's traffic is what the generator's get_model_bw_info gives from now on.
    instr::traffic::model_traffic() = traffic;
}

// Loading to the separate outputs, the passes both entries share.
PassList<Compile> front_end() {
    return {
        {"load the frozen graph", nullptr, &load_model},  // charges "load" and "rewrites"
        {"check operation types and inputs", "checks", &check_model},
        {"build the operator list", nullptr, &operator_list},  // charges "shapes" and "folds"
        {"assign I/O roles", "roles", &io_roles},
        {"add separate outputs", "roles", &add_separate_outputs},
    };
}

}  // namespace

void load_model(Compile& c) {
    const LoadedGraph loaded =
        c.given_graph().is_none()
            ? load_frozen_graph(c.model_path(), c.load_settings(), ModelFile{}, true, c.clock())
            : LoadedGraph::take(c.given_graph());
    // A compile that keeps the graph (for a host or the Q search) keeps it whole.
    if (c.keeps_graph()) write_back_contents(loaded.graph_def);
    c.publish(loaded, true);
}

const PassList<Compile>& compile_passes() {
    static const PassList<Compile> passes = driver::joined<Compile>({
        {driver::element_size_check<Compile>("load"), {"fresh services", "load", &fresh_services}},
        front_end(),
        {{"hold the graph without the constants' contents", "folds", &hold_graph_without_contents},
         {"check state pairs", "roles", &state_pairs}},
        driver::dependency_passes<Compile>("roles"),
        {
            driver::constant_marking<Compile>("roles"),
            {"lay out weights", "weights", &weights},
            {"size scratch and caches", "planning", &scratch_and_cache_sizes},
            {"plan memory", "planning", &plan_memory, "_process_memory"},
            {"generate and chain commands", "commands", &commands, "generate_cmd"},
            driver::named_weight_check<Compile>("commands"),
            {"report", "reports", &reports},
            {"let the values before layout go", "reports", &drop_unlaid_values},
        },
    });
    return passes;
}

const PassList<Compile>& calibration_front_passes() {
    static const PassList<Compile> passes =
        driver::joined<Compile>({{driver::element_size_check<Compile>("load"),
                                  {"fresh services", "load", [](Compile& c) { c.renew_services(); }}},
                                 front_end()});
    return passes;
}

void compile_model(Compile& c) {
    driver::run_timed(c, compile_passes(), c.clock());
}

py::object calibrate(Compile& c) {
    driver::run_passes(c, calibration_front_passes(), c.clock());
    const OpList ops = c.op_list();
    for (const Op& o : ops) op::update_bits(o);
    const OpList inputs = input_operators(c), outputs = output_operators(c);
    check_states(inputs, outputs);
    py::list input_names, output_names, input_shapes;
    for (const Op& o : inputs) {
        input_names.append(py::str(op::name(o) + ":0"));
        input_shapes.append(op::shape(o));
    }
    for (const Op& o : outputs) output_names.append(py::str(op::name(o) + ":0"));
    const OpList constants = const_operators(ops);
    const OpSet constant_set(constants);
    OpList layer_outputs;
    for (const Op& o : ops)
        if (!constant_set.has(o)) layer_outputs.push_back(o);
    py::list q_list;
    for (py::handle r : name("get_weight_Q")(to_host_list(constants))) q_list.append(r);
    for (py::handle r : name("get_layerout_Q")(c.host_settings().in_feats_file, c.graph_def(), input_names, output_names,
                                               input_shapes, to_host_list(layer_outputs)))
        q_list.append(r);
    py::list state_pairs;
    const size_t state_len = inputs.empty() ? 0 : inputs.size() - 1;
    for (size_t k = 0; k < state_len && k < outputs.size(); ++k) state_pairs.append(py::make_tuple(inputs[k + 1].host(), outputs[k].host()));
    return name("tune_Q")(q_list, c.ops(), state_pairs);
}

}  // namespace npu::graphdef_driver
