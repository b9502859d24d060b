// The fixed-point calibration of a PyTorch compile (quant_ops), after the front-end passes:
// bits for the weights, the Q records of the weights and of every layer output from the
// calibration runs of torch_qsearch, the records tuned across associated operators, and
// each operator given its tuned Q.
#include <string>
#include <unordered_map>
#include <vector>

#include "bind_compile.hpp"
#include "pipeline/driver_passes/bind_operator_access.hpp"

namespace npu::torch_driver {

namespace {

py::module_ qsearch() { return import_module("torch_qsearch"); }

// The feature file the settings name; a calibration without one is refused.
py::object feature_file(const Compile& c) {
    py::object file = c.settings().feats_file;
    if (!truthy_setting(file))
        fail("[ERROR] IN_FEATS_FILE names no feature file: a calibration runs the model over its lines "
             "(npuc --calibrate FEATS)");
    return file;
}

// The shape of each model input as the forward takes it, in input order.
py::list input_shapes(const Compile& c, const driver::OpList& inputs) {
    py::list shapes;
    for (const driver::Op& o : inputs) shapes.append(item(item(c.records(), o.model().name_.c_str()), "shape"));
    return shapes;
}

// The TorchScript values the graph returns, in output order: a returned tuple by its pieces.
std::vector<std::string> graph_output_names(const Compile& c) {
    std::vector<std::string> names;
    py::dict records = c.records();
    for (py::handle value : py::list(c.field("graph").attr("return_node")().attr("inputs")())) {
        py::str name(value.attr("debugName")());
        py::object record = records.contains(name) ? py::object(records[name]) : py::object(py::none());
        if (!record.is_none() && record.contains("names"))
            for (py::handle piece : record["names"]) names.push_back(str_of(piece));
        else
            names.push_back(name.cast<std::string>());
    }
    return names;
}

// Every input after the first is a recurrent state, whose next value the model returns
// among its first outputs, in the order of the state inputs, in the state's own shape: the
// calibration runs feed it back.
void check_states(const driver::OpList& inputs, const driver::OpList& outputs, py::list in_shapes) {
    const size_t states = inputs.empty() ? 0 : inputs.size() - 1;
    const std::string rule = ": a calibration takes the inputs after the first for recurrent states, the model "
                             "returning the next value of each first, in their order and shape";
    if (states > outputs.size())
        fail("[ERROR] the model has " + std::to_string(states) + " inputs after the first but " +
             std::to_string(outputs.size()) + " output" + (outputs.size() == 1 ? "" : "s") + rule);
    for (size_t k = 0; k < states; ++k) {
        py::object attrs = outputs[k].model().attrs_field();
        if (attrs.is_none() || !attrs.contains("op_torch_shape")) continue;
        py::object next = attrs["op_torch_shape"];
        if (next.equal(in_shapes[k + 1])) continue;
        fail("[ERROR] input " + inputs[k + 1].model().name_ + " has the shape " + repr_of(in_shapes[k + 1]) +
             " and output " + std::to_string(k) + " the shape " + repr_of(next) + rule);
    }
}

// The next state of state input k + 1 is output k: the model returns its states first.
py::list state_pairs(const driver::OpList& inputs, const driver::OpList& outputs) {
    py::list pairs;
    for (size_t k = 1; k < inputs.size() && k - 1 < outputs.size(); ++k)
        pairs.append(py::make_tuple(inputs[k].host(), outputs[k - 1].host()));
    return pairs;
}

// Each operator takes the Q of its first record.
void attach_q(const driver::OpList& ops, py::list q_list) {
    std::unordered_map<int64_t, int64_t> q_of;
    for (py::handle r : q_list) q_of.emplace(int_item(r, "id"), int_item(r, "Q"));
    for (const driver::Op& o : ops)
        if (auto it = q_of.find(o.model().uid); it != q_of.end()) o.model().q_ = it->second;
}

}  // namespace

py::object calibrate(Compile& c) {
    py::object file = feature_file(c);
    const driver::OpList ops = c.op_list(), inputs = input_operators(c), outputs = output_operators(c);
    py::list weights, layers;
    for (const driver::Op& o : ops) {
        ir::Operator& op = o.model();
        // a view the front end made of a constant for a reader's layout holds the constant's
        // values, as a weight does: the traced graph has no value of it to observe
        const bool layout_view = op.type_ == "Reshape" && !c.node_of.contains(&op);
        if (op.type_ != "Const" && !layout_view) {
            layers.append(o.host());
            continue;
        }
        if (op.bits != 8 && op.bits != 16) op.bits = 16;
        weights.append(o.host());
    }
    const py::list in_shapes = input_shapes(c, inputs);
    check_states(inputs, outputs, in_shapes);
    py::list output_names;
    for (const std::string& n : graph_output_names(c)) output_names.append(py::str(n));
    py::module_ qs = qsearch();
    py::list q_list;
    for (py::handle r : qs.attr("get_weight_Q")(weights)) q_list.append(r);
    for (py::handle r : qs.attr("get_layerout_Q")(file, c.field("script_module"), in_shapes, layers, output_names))
        q_list.append(r);
    qs.attr("tune_Q")(q_list, c.ops(), state_pairs(inputs, outputs));
    attach_q(ops, q_list);
    return q_list;
}

}  // namespace npu::torch_driver
