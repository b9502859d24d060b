// The two entries. A compile: load, check, build the operator list, give roles, add the
// separate outputs, check the states, prune, map dependencies, prepare every operator,
// plan memory, generate and chain the commands, report. A calibration shares the front
// end up to the separate outputs, then runs the Q search.
#include "host_names.hpp"
#include "passes.hpp"

namespace npu::graphdef_driver {
namespace {

// Loading to the separate outputs, the steps both entries share.
void front_end(Compile& c, py::handle input_data) {
    load_model(c);
    py::object nodes = c.graph_def().attr("node");
    if (!check_operation_types(nodes)) fail_with_type_error("Some op types are not supported!");
    if (!check_graph_inputs(nodes, c.host_settings().input_ops)) fail_with_type_error("Some input_ops are mismatch!");
    c.clock().mark("checks");
    c.set_ops(build_operators(c, nodes, c.host_settings().input_ops, input_data, c.host_settings().output_ops));
    assign_io_roles(c.ops(), c.host_settings().input_ops, c.host_settings().output_ops);
    add_separate_outputs(c);
}

}  // namespace

void load_model(Compile& c) {
    const LoadedGraph loaded =
        c.given_graph().is_none()
            ? load_frozen_graph(c.model_path(), c.load_settings(), ModelFile{}, true, c.clock())
            : LoadedGraph::from_host(c.given_graph());
    c.publish(loaded, true);
}

// Each operator lays out its weights, then sizes its scratch, then its weight cache; each
// pass goes over the whole list before the next begins.
void prepare_operators(Compile& c) {
    const OpList ops = c.op_list();
    for (const Op& o : ops) driver::at_node(o, [&] { op::update_weights(o); });
    c.clock().mark("weights");
    for (const Op& o : ops) op::acquire_tmp_size(o);
    for (const Op& o : ops) op::acquire_cache_size(o);
    c.clock().mark("planning");
}

void compile_model(Compile& c, py::handle input_data) {
    // Every compile starts from fresh trackers, planner and bandwidth counters, so a
    // second compile on the same driver records nothing on top of the first.
    driver::check_float_size();
    c.renew_services();
    name("instr_gen").attr("reset_model_bw_info")();
    front_end(c, input_data);
    check_states(input_operators(c), output_operators(c));
    remove_unused_constants(c);
    map_tensor_dependencies(c);
    remove_unread_operators(c);
    mark_constants(c);
    c.clock().mark("roles");
    prepare_operators(c);
    plan_memory(c);
    c.clock().mark("planning");
    close_command_chain(lay_out_commands(c));
    c.clock().mark("commands");
    if (c.settings().verbose) {
        report_operators(c);
        report_flops(c);
    }
    if (c.settings().meminfo) report_memory(c);
    report_bandwidth();
    c.clock().mark("reports");
    c.publish_stage_seconds();
}

py::object calibrate(Compile& c, py::handle input_data) {
    driver::check_float_size();
    c.renew_services();
    front_end(c, input_data);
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
