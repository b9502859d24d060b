// VXOpsDecoration: the graph builder's wrapper around one operator while a frozen graph's
// nodes are linked per output port, expanded and pruned. Its links are the plain builder's
// (node_links.hpp); the decoration holds the host objects it links to, so a linked
// decoration lives while anything links it, and the wrapped operator's host object.
#pragma once

#include <string>
#include <vector>

#include "node_links.hpp"
#include "tensorflow/graphdef_layers/bind_operator_base.hpp"

namespace npu::graphdef_builder {

struct Decoration : LinkNode {
    py::object raw_op;                       // the wrapped operator's host object
    py::object expand_factory = py::none();  // the per-port operator class, for expandable types
    PyObject* self = nullptr;                // the host object (borrowed: it owns this one)
    // The host objects of every decoration this one links to (inputs, outputs, ports).
    std::vector<py::object> held;

    Decoration(py::object raw, std::vector<std::string> names)
        : LinkNode(&ops::operator_of(raw), "", std::move(names)), raw_op(std::move(raw)) {
        name = op->name_;
    }

    py::object host() const { return py::reinterpret_borrow<py::object>(self); }
    // Holds exactly the decorations the links name now; every edit of the links ends so.
    void hold_links();
    // Each port operator made by `expand_factory` and its decoration (of this one's class),
    // spliced in; none unless the type expands.
    std::vector<py::object> expand(py::object reference_tracker);
    // Drops the links, the decorations held and the expansion's factory, so that
    // decorations no longer needed free by reference counting alone.
    void release();
};

inline Decoration& decoration_of(py::handle obj) { return obj.cast<Decoration&>(); }
inline Decoration& decoration_of(LinkNode* node) { return static_cast<Decoration&>(*node); }

void bind_decoration(py::module_& m);

}  // namespace npu::graphdef_builder
