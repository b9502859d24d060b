// The scale calibration: the compile's front end with converters named as their inputs
// and plain copies behind the outputs, then the records of the weights and of every
// measured layer output, copies of them for the converters and the copies, the state
// pairs, and the tuning of associated scales.
#include "bind_module_names.hpp"
#include "bind_passes.hpp"
#include "roles.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::compile_driver {
namespace {

// A shallow copy of the first record named as `o`, with `o`'s uid as its "id".
py::object record_for(const Op& o, const std::vector<py::object>& records) {
    const std::string n = op::name(o);
    for (const py::object& r : records) {
        if (str_of(r[py::str("name")]) != n) continue;
        py::object copied = name("copy").attr("copy")(r);
        copied[py::str("id")] = py::int_(op::uid(o));
        return copied;
    }
    fail_index("list index out of range: no layer-output record is named " + n);
}

}  // namespace

py::object calibrate(Compile& c) {
    py::handle nodes = c.nodes();
    passes::check_element_size(c.settings());
    check_model(c, nodes);
    // The layer outputs are measured by running GRAPH_DEF, not the node list: its
    // operation types pass the same check before anything of it runs.
    const py::object& graph_def = c.host_settings().graph_def;
    if (!graph_def.is_none()) driver::require_operation_types(graph_def.attr("node"), name("OpsFactory"));
    build_graph(c, nodes);
    insert_input_converters(c, ConverterNaming::Own);
    c.set_ops(preprocess(c, c.ops(), c.host_settings().input_ops));
    passes::assign_io_roles(c.graph(), c.settings());
    add_output_copies(c);
    // The operators settle the format the calibration reads; an operator without the
    // hook keeps the format it has.
    for (const Op& o : c.op_list())
        if (py::hasattr(o.host(), "update_format")) o.host().attr("update_format")();

    const OpList ops = c.op_list();
    const OpList inputs = input_operators(c, ops), outputs = output_operators(c);
    py::list input_names, output_names, input_shapes;
    for (const Op& o : inputs) {
        input_names.append(py::str(op::name(o) + ":0"));
        input_shapes.append(op::shape(o));
    }
    for (const Op& o : outputs) output_names.append(py::str(op::name(o) + ":0"));
    const OpList constants = driver::const_operators(ops);
    const MeasuredOutputs measured = measured_outputs(driver::ir_operators(ops), driver::ir_operators(inputs));
    const OpList excluded = driver::linked_ops(measured.excluded);
    const OpList layer_outputs = driver::linked_ops(measured.layer_outputs);

    py::object weight_records = name("get_weight_scale")(to_host_list(constants));
    const HostSettings& h = c.host_settings();
    py::object layer_records = name("get_layerout_scale")(h.in_feats_file, h.graph_def, input_names, output_names,
                                                          input_shapes, to_host_list(layer_outputs));
    py::list result;
    for (py::handle r : weight_records) result.append(r);
    std::vector<py::object> layer_list;
    for (py::handle r : layer_records) {
        result.append(r);
        layer_list.push_back(py::reinterpret_borrow<py::object>(r));
    }
    for (const Op& o : excluded) result.append(record_for(o, layer_list));
    for (const Op& o : outputs) result.append(record_for(o, layer_list));
    py::list state_pairs;
    for (size_t k = 0; k + 1 < inputs.size() && k + 1 < outputs.size(); ++k)
        state_pairs.append(py::make_tuple(inputs[k + 1].host(), outputs[k].host()));
    return name("tune_scale")(result, c.ops(), state_pairs);
}

}  // namespace npu::compile_driver
