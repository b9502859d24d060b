// VXOpsDecoration: the graph builder's wrapper around one operator while a frozen
// graph's nodes are linked per output port, expanded and pruned. Its links are C++
// lists of decorations; the wrapped operator is reached through the operator model.
#pragma once

#include <string>
#include <vector>

#include "tensorflow/graphdef_layers/bind_operator_base.hpp"

namespace npu::graphdef_builder {

struct Decoration {
    py::object raw_op;  // the wrapped operator's host object
    ops::Operator* op;  // and its C++ object
    std::string name;
    std::vector<std::string> input_names;  // the node's inputs as written
    std::vector<py::object> inputs;        // producers, index-aligned with input_names
    std::vector<py::object> outputs;       // consumers, one entry per connection
    std::vector<std::vector<py::object>> ports;  // consumers per output port
    bool use = false;
    py::object expand_factory = py::none();  // the per-port operator class, for expandable types
    PyObject* self = nullptr;                // the host object (borrowed: it owns this one)

    Decoration(py::object raw, std::vector<std::string> names)
        : raw_op(std::move(raw)), op(&ops::operator_of(raw_op)), name(op->name_), input_names(std::move(names)) {}

    py::object host() const { return py::reinterpret_borrow<py::object>(self); }
    void add_output_op(py::object consumer, int64_t port);
    void connect(const std::vector<std::pair<py::object, std::string>>& pairs);
    void insert(const std::vector<py::object>& producers, size_t port);
    std::vector<py::object> expand(py::object reference_tracker);
    void set_raw_op();
    // Drops the links to other decorations (and the expansion's factory), so that
    // decorations no longer needed free by reference counting alone.
    void unlink();
    std::string describe() const;
};

inline Decoration& decoration_of(py::handle obj) { return obj.cast<Decoration&>(); }

void bind_decoration(py::module_& m);

}  // namespace npu::graphdef_builder
