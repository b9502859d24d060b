// The module functions over TorchScript nodes: the two every converter shares, the node
// converters and the inference functions.
//
// A family whose converters or inference functions are built registers each body with a
// `NodeFunctionBody`; the module binds it in the function's place in its order, and every
// function without a body stays pending.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "host/python_host.hpp"
#include "host/torchscript_node_host.hpp"

namespace npu::torch_ops {

void bind_node_functions(py::module_& m);

// Binds the node function `name` on the module.
using NodeFunctionBinder = void (*)(py::module_& m, const char* name);

struct NodeFunctionBody {
    NodeFunctionBody(const char* name, NodeFunctionBinder bind);
};

// Whether the node function `name` has its body (false while it is pending); answered once
// bind_node_functions has run.
bool node_function_built(const char* name);

// ---- steps every converter and inference function shares ----

// Data, weight and bias names of a convolution or linear node (the bias only when its type
// is a tensor or an optional tensor), and whether the bias is present.
py::tuple whether_has_biasadd(py::object input_ops, py::object outputs);

// The record of a node input: KeyError naming the value when it has none.
py::object input_record(py::handle value, py::handle outputs);
// The name a converter gives an input value: its own, or the first real name behind it.
py::object input_name(py::handle value, py::handle outputs);
// The debug name of the node's first output, the name of the operator it becomes.
py::object output_name(py::handle node);
// A tensor of a recorded value: the array's own elements where torch can take them over
// (a writable array of non-negative strides, as the records' arrays are, views of the
// module's tensors or of earlier results), else a copy (a list, a number). The inference
// functions only read their inputs, so a weight's record and the records computed from it
// (its transposes and reshapes) share its elements instead of each holding a copy.
py::object value_tensor(py::handle value);
// The example tensor standing for an input: its known value, or random numbers of its shape.
py::object example_tensor(py::handle record);
// The record of a result: its value only when every input it came from was known.
py::dict result_record(py::handle result, bool known);
// The record of a result nobody knows while compiling, of the shape `shape`.
py::dict unknown_record(const std::vector<int64_t>& shape);
// The dimensions of a record's shape when it is a list of integers (none: it is another
// thing, a number's None or a list of lists).
std::optional<std::vector<int64_t>> record_dims(py::handle record);

// What a converter of a one-tensor node reads first: the operator's name (the node's first
// output), the node's inputs and the one input name (input 0, resolved through
// pass-through and multi-output records).
struct OneInputNode {
    py::object op_name;
    py::list inputs;
    py::list input_names;
};
OneInputNode read_one_input_node(py::handle node, py::handle outputs);

// The record of a node whose tensor input 0 goes through `operation(x, args)` with the
// recorded values of the next `arg_count` inputs as plain arguments; its value is known
// when input 0's is.
template <class Call>
py::dict one_tensor_info(py::handle node, py::handle outputs, size_t arg_count, Call operation) {
    py::list inputs = node_inputs(node);
    py::object record = input_record(inputs[0], outputs);
    item(record, "shape");
    const bool known = !item(record, "value").is_none();
    py::list args;
    for (size_t i = 1; i <= arg_count; ++i) args.append(item(input_record(inputs[i], outputs), "value"));
    return result_record(operation(example_tensor(record), args), known);
}

// The record of a node whose result has its tensor input 0's shape (an element-wise
// function): made from the input's record when nobody knows its value, else torch's.
template <class Call>
py::dict shape_keeping_info(py::handle node, py::handle outputs, Call operation) {
    py::object record = input_record(node_inputs(node)[0], outputs);
    if (item(record, "value").is_none())
        if (const auto dims = record_dims(record)) return unknown_record(*dims);
    return one_tensor_info(node, outputs, 0, operation);
}

// Bind an inference function (node, outputs) or a converter (node, outputs,
// reference_tracker) under `name`.
inline void bind_info(py::module_& m, const char* name, py::dict (*body)(py::object, py::object)) {
    m.def(name, body, py::arg("node"), py::arg("outputs"));
}
// Raises the refusal `message` (an "[ERROR] " text) marked "in_one_line": the driver words it
// on one line with the node and where it stands, its text naming neither.
[[noreturn]] inline void refuse_in_one_line(const std::string& message, ErrorKind kind = ErrorKind::Assertion) {
    PyErr_SetString(host::exception_type(kind), message.c_str());
    py::error_already_set raised;
    py::setattr(raised.value(), "in_one_line", py::bool_(true));
    throw raised;
}

// `step`'s result; a refusal it raises (an operand shape no form serves) is raised again
// marked "in_one_line" (refuse_in_one_line).
template <class Step>
auto refused_in_one_line(Step step) -> decltype(step()) {
    try {
        return step();
    } catch (const Error& e) {
        if (message_kind(e.what()) != MessageKind::refusal) throw;
        refuse_in_one_line(e.what(), e.kind());
    }
}

inline void bind_converter(py::module_& m, const char* name, py::object (*body)(py::object, py::object, py::object)) {
    m.def(name, body, py::arg("node"), py::arg("outputs"), py::arg("reference_tracker"));
}

}  // namespace npu::torch_ops
