// The reference tracker as compile drivers reach it in C++. The module registers this
// type as the base of ReferenceTracker, so a driver takes the host's tracker object as a
// ReferenceInterface (pybind11 shares registered types between modules) and calls it
// through the virtual table, without linking against the tracker module. The chains are
// the tracker's compile graph (`graph()`), on which `add_alias` registers an alias; the other
// calls take and give host objects.
#pragma once

#include "host/python_host.hpp"
#include "ir/compile_graph.hpp"

namespace npu::reference {

class ReferenceInterface {
public:
    virtual ~ReferenceInterface() = default;
    virtual py::object get_target_op(py::object self, py::object op) = 0;
    // The operator whose buffer holds `op`'s tensor (get_target_addr_op).
    virtual py::object get_target_addr_op(py::object self, py::object op) = 0;
    virtual void replace_op(py::object self, py::object dst_op, py::object src_op) = 0;
    // The graph that owns the chains, for passes over IR operators.
    virtual ir::CompileGraph& graph() = 0;
};

// The graph that keeps the chains of `tracker`, the reference tracker an operator was
// given (what the operator's chain graph is); a TypeError for an object that is no
// reference tracker.
inline ir::CompileGraph& tracker_graph(py::handle tracker) {
    auto* typed = registered_as<ReferenceInterface>(tracker);
    if (!typed) fail_type("a ReferenceTracker is expected, not '" + type_name(tracker) + "'");
    return typed->graph();
}

// Registers `alias` as an alias of `target` with `tracker` (its add_op, run on the
// tracker's graph).
inline void add_alias(py::handle tracker, ir::Operator& alias, ir::Operator& target) {
    tracker_graph(tracker).add_alias(alias, target);
}

}  // namespace npu::reference
