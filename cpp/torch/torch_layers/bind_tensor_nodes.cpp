// The tensor-shaping nodes: their inference functions, which record the result of PyTorch's
// own operation on the example tensor, and their converters, which copy the node's constant
// arguments into one operator's attributes.
//
// Views and padding: reshape/view, flatten, squeeze, unsqueeze (Reshape, Flatten, Squeeze,
// UnSqueeze) and both pad kinds (Pad). The pad converter refuses what the NPU's zero
// padding would compute otherwise: a fill value other than 0, a mode other than
// "constant" and a negative amount (a crop).
#include <initializer_list>
#include <string>
#include <vector>

#include "bind_node_functions.hpp"
#include "common/shape_math.hpp"
#include "pad_hooks.hpp"

namespace npu::torch_ops {
namespace {

// ---- views and padding ----------------------------------------------------------------

py::dict reshape_info(py::object node, py::object outputs) {
    return one_tensor_info(node, outputs, 1, [](py::object x, py::list args) {
        return import("torch").attr("reshape")(x, args[0]);
    });
}

py::dict unsqueeze_info(py::object node, py::object outputs) {
    return one_tensor_info(node, outputs, 1, [](py::object x, py::list args) {
        return import("torch").attr("unsqueeze")(x, args[0]);
    });
}

py::dict flatten_info(py::object node, py::object outputs) {
    return one_tensor_info(node, outputs, 2, [](py::object x, py::list args) {
        return import("torch").attr("flatten")(x, args[0], args[1]);
    });
}

// The dimension a squeeze names: input 1's value when the node has exactly two inputs,
// else none (every dimension of 1 goes).
py::object squeeze_dim(const py::list& inputs, py::handle outputs) {
    return inputs.size() == 2 ? item(input_record(inputs[1], outputs), "value") : py::none();
}

py::dict squeeze_info(py::object node, py::object outputs) {
    py::list inputs(node.attr("inputs")());
    py::object record = input_record(inputs[0], outputs);
    item(record, "shape");
    const bool known = !item(record, "value").is_none();
    py::object dim = squeeze_dim(inputs, outputs);
    py::object torch = import("torch");
    py::object x = example_tensor(record);
    return result_record(dim.is_none() ? torch.attr("squeeze")(x) : torch.attr("squeeze")(x, dim), known);
}

// Every pad node is evaluated as a constant padding with zeros: the converter refuses any
// other fill.
py::dict pad_info(py::object node, py::object outputs) {
    return one_tensor_info(node, outputs, 1, [](py::object x, py::list args) {
        return import("torch").attr("nn").attr("functional").attr("pad")(x, args[0], py::arg("mode") = "constant",
                                                                       py::arg("value") = 0);
    });
}

py::object argument(const OneInputNode& n, size_t index, py::handle outputs) {
    return item(input_record(n.inputs[index], outputs), "value");
}

// A new operator of `cls` for the node, `attrs` ending with the output shape PyTorch recorded.
py::object new_operator(const char* cls, const OneInputNode& n, py::handle outputs, py::object tracker, py::dict attrs) {
    attrs["op_torch_shape"] = item(item(outputs, str_of(n.op_name).c_str()), "shape");
    return import_module("torch_layers").attr(cls)(n.op_name, n.input_names, py::arg("attrs") = attrs,
                                                   py::arg("reference_tracker") = tracker);
}

// A view of the node's input 0 of `cls`, its attributes the recorded values of the inputs
// `arguments` names (key, input position), in that order.
struct ViewArgument {
    const char* key;
    size_t input;
};
py::object convert_view(const char* cls, std::initializer_list<ViewArgument> arguments, py::object node,
                        py::object outputs, py::object tracker) {
    OneInputNode n = read_one_input_node(node, outputs);
    py::dict attrs;
    for (const ViewArgument& a : arguments) attrs[a.key] = argument(n, a.input, outputs);
    return new_operator(cls, n, outputs, tracker, attrs);
}

py::object convert_reshape(py::object node, py::object outputs, py::object tracker) {
    return convert_view("Reshape", {{"shape", 1}}, node, outputs, tracker);
}
py::object convert_flatten(py::object node, py::object outputs, py::object tracker) {
    return convert_view("Flatten", {{"start_dim", 1}, {"end_dim", 2}}, node, outputs, tracker);
}
py::object convert_unsqueeze(py::object node, py::object outputs, py::object tracker) {
    return convert_view("UnSqueeze", {{"dim", 1}}, node, outputs, tracker);
}
// `dim` only when the node has two inputs: None (every dimension of 1) otherwise.
py::object convert_squeeze(py::object node, py::object outputs, py::object tracker) {
    OneInputNode n = read_one_input_node(node, outputs);
    py::dict attrs;
    attrs["dim"] = squeeze_dim(n.inputs, outputs);
    return new_operator("Squeeze", n, outputs, tracker, attrs);
}

// "aten::constant_pad_nd" (x, pad, value) and "aten::pad" (x, pad, mode, value): the fill
// value is the last input; the mode of "aten::pad" must be "constant", since the NPU fills
// with zeros where a reflect or replicate pad repeats the tensor's own elements.
py::object convert_pad(py::object node, py::object outputs, py::object tracker) {
    OneInputNode n = read_one_input_node(node, outputs);
    const std::string name = str_of(n.op_name);
    if (str_of(node.attr("kind")()) == "aten::pad" && n.inputs.size() >= 3) {
        py::object mode = argument(n, 2, outputs);
        if (!mode.is_none() && str_of(mode) != "constant")
            fail("[ERROR] Pad operator " + name + " pads in " + str_of(mode) +
                 " mode, which the NPU does not compute: only a constant padding with zeros compiles");
    }
    py::object pad_value = argument(n, n.inputs.size() - 1, outputs);
    if (pad_value.is_none()) pad_value = py::int_(0);
    if (!pad_value.equal(py::int_(0)) && !pad_value.equal(py::float_(0.0)))
        fail("[ERROR] Pad operator pad_size value is " + str_of(pad_value) + "!");
    py::object amounts = argument(n, 1, outputs);
    pad::check_amounts(name, to_int_vector(amounts, "pad amount"));
    py::dict attrs;
    attrs["padding_size"] = amounts;
    return new_operator("Pad", n, outputs, tracker, attrs);
}

const NodeFunctionBody reshape_info_body("_reshape_info", [](py::module_& m, const char* n) { bind_info(m, n, reshape_info); });
const NodeFunctionBody flatten_info_body("_flatten_info", [](py::module_& m, const char* n) { bind_info(m, n, flatten_info); });
const NodeFunctionBody squeeze_info_body("_squeeze_info", [](py::module_& m, const char* n) { bind_info(m, n, squeeze_info); });
const NodeFunctionBody unsqueeze_info_body("_unsqueeze_info",
                                           [](py::module_& m, const char* n) { bind_info(m, n, unsqueeze_info); });
const NodeFunctionBody pad_info_body("_pad_info", [](py::module_& m, const char* n) { bind_info(m, n, pad_info); });
const NodeFunctionBody reshape_body("_reshape", [](py::module_& m, const char* n) { bind_converter(m, n, convert_reshape); });
const NodeFunctionBody flatten_body("_flatten", [](py::module_& m, const char* n) { bind_converter(m, n, convert_flatten); });
const NodeFunctionBody squeeze_body("_squeeze", [](py::module_& m, const char* n) { bind_converter(m, n, convert_squeeze); });
const NodeFunctionBody unsqueeze_body("_unsqueeze",
                                      [](py::module_& m, const char* n) { bind_converter(m, n, convert_unsqueeze); });
const NodeFunctionBody pad_body("_pad", [](py::module_& m, const char* n) { bind_converter(m, n, convert_pad); });

}  // namespace
}  // namespace npu::torch_ops
