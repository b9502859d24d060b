// The GRU node ("aten::gru"): the inference function, which runs torch.nn.GRU with the
// node's own weights and records the output sequence and the final states under names of
// their own, and the converter, which builds one Gru reading the sequence, the initial
// state and every weight tensor of the list.
#include <string>

#include "bind_node_functions.hpp"
#include "common/shape_math.hpp"
#include "gru_hooks.hpp"

namespace npu::torch_ops {
namespace {

py::object field_of(py::handle value, py::handle outputs, const char* field) {
    return item(input_record(value, outputs), field);
}

bool truth_of(py::handle v) {
    const int truth = PyObject_IsTrue(v.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

// The debug names of the node's outputs, joined with "_": the operator's name.
std::string joined_output_names(py::handle node) {
    std::string joined;
    for (py::handle v : node_outputs(node)) joined += (joined.empty() ? "" : "_") + str_of(v.attr("debugName")());
    return joined;
}

// A batch other than 1 and a bidirectional GRU are refused as the converter refuses them,
// before the evaluation: a unidirectional torch.nn.GRU would refuse their state in its own words.
void check_computed(py::handle node, py::handle outputs) {
    py::list inputs = node_inputs(node);
    const Shape data_shape = to_int_vector(field_of(inputs[0], outputs, "shape"), "GRU input dimension");
    const size_t batch_dim = truth_of(field_of(inputs[8], outputs, "value")) ? 0 : 1;
    if (data_shape.size() <= batch_dim)
        fail("[ERROR] GRU node " + joined_output_names(node) + ": its input sequence " + list_text(data_shape) +
             " has no batch dimension");
    gru::check_batch_and_direction(joined_output_names(node), data_shape[batch_dim],
                                   truth_of(field_of(inputs[7], outputs, "value")));
}

py::dict gru_info(py::object node, py::object outputs) {
    check_computed(node, outputs);
    py::list inputs = node_inputs(node);
    py::module_ torch = import("torch");
    py::object data_shape = field_of(inputs[0], outputs, "shape"), data_value = field_of(inputs[0], outputs, "value");
    py::object state_shape = field_of(inputs[1], outputs, "shape"), state_value = field_of(inputs[1], outputs, "value");
    py::object params = field_of(inputs[2], outputs, "value");
    py::list weights;
    for (py::handle p : params) weights.append(value_tensor(p));
    py::object has_biasadd = field_of(inputs[3], outputs, "value");
    py::object num_layers = field_of(inputs[4], outputs, "value");
    py::object batch_first = field_of(inputs[8], outputs, "value");
    py::object data = data_value.is_none() ? torch.attr("randn")(data_shape) : value_tensor(data_value);
    py::object state = state_value.is_none() ? torch.attr("randn")(state_shape) : value_tensor(state_value);
    // the installed weights are parameters: the run records no gradient, so the results are plain values
    py::object no_grad = torch.attr("no_grad")();
    no_grad.attr("__enter__")();
    py::tuple result;
    try {
        py::object layer = torch.attr("nn").attr("GRU")(
            py::arg("input_size") = py::list(data.attr("size")())[py::len(data.attr("size")()) - 1],
            py::arg("hidden_size") = py::list(state.attr("size")())[py::len(state.attr("size")()) - 1],
            py::arg("num_layers") = num_layers, py::arg("bias") = has_biasadd, py::arg("batch_first") = batch_first);
        const int64_t layers = num_layers.cast<int64_t>();
        const bool bias = truth_of(has_biasadd);
        const size_t per_layer = bias ? 4 : 2;
        const char* names[] = {"weight_ih_l", "weight_hh_l", "bias_ih_l", "bias_hh_l"};
        py::object parameter = torch.attr("nn").attr("Parameter");
        for (int64_t l = 0; l < layers; ++l)
            for (size_t k = 0; k < per_layer; ++k)
                py::setattr(layer, (names[k] + std::to_string(l)).c_str(),
                            parameter(weights[static_cast<size_t>(l) * per_layer + k]));
        result = layer(data, state);
    } catch (...) {
        no_grad.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    no_grad.attr("__exit__")(py::none(), py::none(), py::none());
    const std::string op_name = joined_output_names(node);
    const bool known = !data_value.is_none() && !state_value.is_none();
    py::list value, shape, names;
    const char* suffixes[] = {"_output", "_ho_state"};
    for (size_t i = 0; i < 2; ++i) {
        shape.append(py::list(result[i].attr("size")()));
        names.append(py::str("gru_" + op_name + suffixes[i]));
    }
    for (size_t i = 0; i < 2; ++i) value.append(known ? result[i].attr("numpy")() : py::object(py::none()));
    for (size_t i = 0; i < 2; ++i) {
        py::dict record;
        record["value"] = value[i];
        record["shape"] = shape[i];
        outputs[names[i]] = record;
    }
    py::dict combined;
    combined["value"] = value;
    combined["shape"] = shape;
    combined["names"] = names;
    return combined;
}

bool has_key(py::handle record, const char* key) { return PySequence_Contains(record.ptr(), py::str(key).ptr()) == 1; }

py::object convert_gru(py::object node, py::object outputs, py::object tracker) {
    const std::string op_name = joined_output_names(node);
    py::list inputs = node_inputs(node);
    check_computed(node, outputs);
    py::object has_biasadd = field_of(inputs[3], outputs, "value");
    py::object num_layers = field_of(inputs[4], outputs, "value");
    py::object batch_first = field_of(inputs[8], outputs, "value");
    // the weight list expands into its tensors through the names its record holds
    py::list input_names;
    for (size_t i = 0; i < 3; ++i) {
        py::object name = inputs[i].attr("debugName")();
        py::object record = input_record(inputs[i], outputs);
        if (has_key(record, "ref_op_name") || has_key(record, "names")) {
            for (py::handle n : import_module("torch_layers").attr("real_name_search")(name, outputs)) input_names.append(n);
        } else {
            input_names.append(name);
        }
    }
    py::object record = item(outputs, op_name.c_str());
    py::dict attrs;
    attrs["has_biasadd"] = has_biasadd;
    attrs["num_layers"] = num_layers;
    attrs["batch_first"] = batch_first;
    attrs["op_torch_shape"] = item(record, "shape");
    attrs["output_tensor_names"] = item(record, "names");
    return import_module("torch_layers").attr("Gru")(py::str(op_name), input_names, py::arg("attrs") = attrs,
                                                     py::arg("reference_tracker") = tracker);
}

const NodeFunctionBody gru_info_body("_gru_info", [](py::module_& m, const char* n) { bind_info(m, n, gru_info); });
const NodeFunctionBody gru_body("_gru", [](py::module_& m, const char* n) { bind_converter(m, n, convert_gru); });

}  // namespace
}  // namespace npu::torch_ops
