#include "bind_driver_fields.hpp"

#include <algorithm>
#include <cstring>

#include "bind_driver_passes.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::driver {

namespace {

bool holds_items(py::handle list, const std::vector<PyObject*>& items) {
    const auto* l = reinterpret_cast<PyListObject*>(list.ptr());
    return static_cast<size_t>(Py_SIZE(l)) == items.size() &&
           (items.empty() || std::memcmp(l->ob_item, items.data(), items.size() * sizeof(PyObject*)) == 0);
}

}  // namespace

// Compares the list's pointers with the order's host objects only when the list or the order
// changed since they were last found equal; so a pass that reads the graph costs no lookup
// of a host object's C++ operator, and no reference count or index of the order changes.
bool DriverFields::lists_order(py::handle ops, const ir::CompileGraph& g) const {
    if (!PyList_Check(ops.ptr())) return false;
    if (listed_stamp_ == g.order_stamp() && holds_items(ops, listed_)) return true;
    const std::vector<ir::OpRef>& order = g.order_links();
    if (static_cast<size_t>(PyList_GET_SIZE(ops.ptr())) != order.size()) return false;
    for (size_t i = 0; i < order.size(); ++i)
        if (PyList_GET_ITEM(ops.ptr(), static_cast<Py_ssize_t>(i)) != order[i]->host_object()) return false;
    listed(ops, g);
    return true;
}

void DriverFields::listed(py::handle ops, const ir::CompileGraph& g) const {
    const auto* l = reinterpret_cast<PyListObject*>(ops.ptr());
    listed_.assign(l->ob_item, l->ob_item + Py_SIZE(l));
    listed_stamp_ = g.order_stamp();
}

const ir::CompileGraph* DriverFields::graph_listing(py::handle ops) const {
    const ir::CompileGraph* held = compile_graph_of(py::getattr(driver_, "_compile_graph", py::none()));
    return held && lists_order(ops, *held) ? held : nullptr;
}

py::list DriverFields::ops() const { return driver_.attr("_ops"); }
OpList DriverFields::op_list() const {
    py::object ops = driver_.attr("_ops");
    ir::CompileGraph* held = compile_graph_of(py::getattr(driver_, "_compile_graph", py::none()));
    if (!held) return driver::op_list(ops);
    if (!lists_order(ops, *held)) {
        OpList out = driver::op_list(ops);
        // The order follows the list a pass edited, so the next reads of either find it so.
        // A list that holds something other than an operator is no order, and stays apart.
        if (std::all_of(out.begin(), out.end(), [](const Op& o) { return o.has_model(); })) {
            held->assign_order(ir_operators(out));
            if (PyList_Check(ops.ptr())) listed(ops, *held);
        }
        return out;
    }
    // The list is the graph's order: its operators are known without a lookup of each.
    OpList out;
    out.reserve(held->order_links().size());
    for (const ir::OpRef& op : held->order_links()) out.emplace_back(*op);
    return out;
}
void DriverFields::set_ops(py::list ops) { py::setattr(driver_, "_ops", ops); }

ir::CompileGraph& DriverFields::held_graph() {
    ir::CompileGraph* held = compile_graph_of(py::getattr(driver_, "_compile_graph", py::none()));
    return held ? *held : own_graph_;
}

ir::CompileGraph& DriverFields::graph() {
    ir::CompileGraph& g = held_graph();
    py::object ops = driver_.attr("_ops");
    if (!lists_order(ops, g)) {
        g.assign_order(ir_operators(driver::op_list(ops)));
        if (PyList_Check(ops.ptr())) listed(ops, g);
    }
    return g;
}

void DriverFields::publish_order() {
    const std::vector<ir::Operator*> order = held_graph().order();
    py::list kept(order.size());
    for (size_t i = 0; i < order.size(); ++i) kept[i] = host_of(*order[i]);
    py::list list = ops();
    if (PyList_SetSlice(list.ptr(), 0, PyList_GET_SIZE(list.ptr()), kept.ptr()) != 0) throw py::error_already_set();
    listed(list, held_graph());
}

bool DriverFields::keeps_graph() const { return truthy(py::getattr(driver_, "_keep_graph", py::bool_(true))); }
void DriverFields::keep_graph(bool keep) { py::setattr(driver_, "_keep_graph", py::bool_(keep)); }

Planner DriverFields::planner() const { return Planner(driver_.attr("_memory_planner")); }
void DriverFields::set_planner(py::object planner) { py::setattr(driver_, "_memory_planner", planner); }
Dependencies DriverFields::dependencies() const { return Dependencies(driver_.attr("_dependency_tracker")); }
References DriverFields::references() const { return References(driver_.attr("_reference_tracker")); }

void renew_services(py::handle driver, py::handle reference_tracker, py::handle dependency_tracker,
                    py::handle memory_planner) {
    py::object graph = new_compile_graph();
    py::setattr(driver, "_compile_graph", graph);
    py::setattr(driver, "_dependency_tracker", dependency_tracker(graph));
    py::setattr(driver, "_reference_tracker", reference_tracker(graph));
    py::setattr(driver, "_memory_planner", memory_planner("NORMAL"));
}

void remove_unused_constants(DriverFields& d, const passes::Settings& s) {
    passes::remove_unused_constants(d.graph(), s);
    d.publish_order();
}

void map_tensor_dependencies(DriverFields& d, const passes::Settings& s) {
    Dependencies dependencies = d.dependencies();
    passes::map_tensor_dependencies(d.graph(), s, dependencies);
}

void remove_unread_operators(DriverFields& d, const passes::Settings& s) {
    Dependencies dependencies = d.dependencies();
    passes::remove_unread_operators(d.graph(), s, dependencies);
    d.publish_order();
}

void mark_constants(DriverFields& d, const passes::Settings& s) { passes::mark_constants(d.graph(), s); }

}  // namespace npu::driver
