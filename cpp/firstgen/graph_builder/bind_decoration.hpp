// VXOpsDecoration on the host: the graph builder's wrapper of one operator, a node of the
// builder's links (op_links.hpp) with the host objects it wraps. Its operations are the
// links' own (connect_input, add_output, expand_node, insert_port, splice_out); its list
// properties are live views of the links' lists, so what a host caller edits through them
// is what the links hold. A decoration holds the host objects of the decorations it links
// to, so a linked decoration lives while anything links it.
#pragma once

#include <string>
#include <vector>

#include "host/python_host.hpp"
#include "op_links.hpp"

namespace npu::firstgen {

struct Decoration : OpLink {
    Decoration(py::object raw, py::object names);

    py::object raw_op;                           // the wrapped operator's host object
    py::object input_ops_name;                   // the input names as given
    py::object raw_expand_factory = py::none();  // the host's port operator class, where set
    bool skip = false;                           // its device is "skip"
    PyObject* self = nullptr;                    // the host object (borrowed: it owns this one)
    std::vector<py::object> held;                // the host objects of what the links name

    py::object host() const { return py::reinterpret_borrow<py::object>(self); }
    // Holds exactly the decorations the links name now; every edit of the links ends so.
    void hold_links();
    // Drops the links and what it holds, so that decorations no longer needed free by
    // reference counting alone.
    void release();
};

inline Decoration& decoration_of(py::handle obj) { return instance_of<Decoration>(obj); }
inline Decoration& decoration_of(OpLink* node) { return static_cast<Decoration&>(*node); }

// The graph builder's module (its factory and decoration class are looked up there).
py::module_& builder_module();

// A new decoration of the module's class (a host subclass or replacement the module holds
// is the one made).
py::object make_decoration(py::object raw_op, py::object input_ops_name);

// The operator for output `port` of `producer`, named `name`: the one the operator's core
// makes (Split's and Unpack's, through the catalogue), else the host's expansion class
// called with the name and no attributes.
py::object port_operator(Operator& producer, const std::string& name, int64_t port);

// Whether a node of the operator is followed by one per output port.
bool needs_expansion(Operator& op);

void bind_decoration(py::module_& m);

}  // namespace npu::firstgen
