// The module functions over TorchScript nodes: the two every converter shares, the node
// converters and the inference functions.
//
// A family whose converters or inference functions are built registers each body with a
// `NodeFunctionBody`; the module binds it in the function's place in its order, and every
// function without a body stays pending.
#pragma once

#include "host/python_host.hpp"

namespace npu::torch_ops {

void bind_node_functions(py::module_& m);

// Binds the node function `name` on the module.
using NodeFunctionBinder = void (*)(py::module_& m, const char* name);

struct NodeFunctionBody {
    NodeFunctionBody(const char* name, NodeFunctionBinder bind);
};

// ---- steps every converter and inference function shares ----

// The record of a node input: KeyError naming the value when it has none.
py::object input_record(py::handle value, py::handle outputs);
// The name a converter gives an input value: its own, or the first real name behind it.
py::object input_name(py::handle value, py::handle outputs);
// The debug name of the node's first output, the name of the operator it becomes.
py::object output_name(py::handle node);
// The example tensor standing for an input: its known value, or random numbers of its shape.
py::object example_tensor(py::handle record);
// The record of a result: its value only when every input it came from was known.
py::dict result_record(py::handle result, bool known);

}  // namespace npu::torch_ops
