// The compile graph as host objects hold it. Host edge, header-only.
//
// reference_tracker registers ir::CompileGraph as the host class `CompileGraph`, whose
// host object owns its graph. A compile driver holds one as `_compile_graph` and builds
// both of its trackers over it, so the operator order, the reference chains and the
// dependency maps of a compile are one graph; a tracker built without one makes its own.
#pragma once

#include <utility>

#include "host/gc_host.hpp"
#include "host/ir_host.hpp"
#include "host/python_host.hpp"
#include "ir/compile_graph.hpp"

namespace npu {

// The graph behind `obj`, or null when `obj` is none or no compile graph.
inline ir::CompileGraph* compile_graph_of(py::handle obj) { return host_cast<ir::CompileGraph>(obj); }

// A new, empty compile graph's host object.
inline py::object new_compile_graph() { return import_module("reference_tracker").attr("CompileGraph")(); }

// A compile graph held through its host object, which keeps it alive.
class HeldGraph {
public:
    // The graph `graph` stands for; a new one when `graph` is None; a TypeError for any other object.
    explicit HeldGraph(py::object graph) : host_(graph.is_none() ? new_compile_graph() : std::move(graph)) {
        graph_ = compile_graph_of(host_);
        if (!graph_) fail_type("a CompileGraph is expected, not '" + type_name(host_) + "'");
    }
    ir::CompileGraph& get() const { return *graph_; }
    const py::object& host() const { return host_; }

private:
    py::object host_;
    ir::CompileGraph* graph_ = nullptr;  // owned by host_
};

// A view's type setup (py::custom_type_setup): the view shows its graph's host object
// (`graph_host()`) to the host's cycle collector; the graph, not its views, holds the
// operators, so each link is shown once however many views share the graph.
template <class Tracker>
inline void collect_viewed_graph(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
        if (int r = py::detail::pybind11_traverse(self, visit, arg)) return r;
        if (!holder_ready(self)) return 0;
        Py_VISIT(py::cast<Tracker&>(py::handle(self)).graph_host().ptr());
        return 0;
    };
}

}  // namespace npu
