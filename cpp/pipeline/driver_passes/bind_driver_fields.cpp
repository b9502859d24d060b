/*
 * Keeps two views of the operators in step: the driver's host list `_ops` and the order of its
 * compile graph. Before a pass the graph is made to follow the list; after a pass that changes the
 * order, publish_order writes the graph's order back into the list. A snapshot of the list's
 * pointers and the graph's order stamp, taken when the two agree, makes repeated checks cheap. The
 * remaining methods check the config and fill the compile context, and reach the driver's service
 * objects.
 */
#include "bind_driver_fields.hpp"

#include "lowering/bind_context.hpp"

#include <algorithm>
#include <cstring>

#include "bind_driver_passes.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::driver {

namespace {

// Compares object identity through the raw pointers, without calling any host equality. The size
// test comes first because it bounds the memcmp, and an empty list skips the call since its
// storage may be null.
bool holds_items(const py::list& list, const std::vector<PyObject*>& items) {
    const auto* l = reinterpret_cast<PyListObject*>(list.ptr());
    return static_cast<size_t>(Py_SIZE(l)) == items.size() &&
           (items.empty() || std::memcmp(l->ob_item, items.data(), items.size() * sizeof(PyObject*)) == 0);
}

}  // namespace

// Compares the list's pointers with the order's host objects only when the list or the order
// changed since they were last found equal; so a pass that reads the graph costs no lookup
// of a host object's C++ operator, and no reference count or index of the order changes.
bool DriverFields::lists_order(const py::list& ops, const ir::CompileGraph& g) const {
    if (listed_stamp_ == g.order_stamp() && holds_items(ops, listed_)) return true;
    const std::vector<ir::OpRef>& order = g.order_links();
    if (ops.size() != order.size()) return false;
    // PyList_GET_ITEM does no bounds check; the size comparison above keeps the index valid.
    for (size_t i = 0; i < order.size(); ++i)
        if (PyList_GET_ITEM(ops.ptr(), static_cast<Py_ssize_t>(i)) != order[i]->host_object()) return false;
    listed(ops, g);
    return true;
}

// The stored pointers take no references, so they serve for comparison only and must not be
// dereferenced. Call this only once list and order agree, after any assign_order, since the stamp
// is read here.
void DriverFields::listed(const py::list& ops, const ir::CompileGraph& g) const {
    const auto* l = reinterpret_cast<PyListObject*>(ops.ptr());
    listed_.assign(l->ob_item, l->ob_item + Py_SIZE(l));
    listed_stamp_ = g.order_stamp();
}

// The list wins over the graph's order. If an item has no model, this returns false with the graph
// untouched and leaves the fallback to the caller.
bool DriverFields::follow_list(const py::list& ops, ir::CompileGraph& g) const {
    if (lists_order(ops, g)) return true;
    const OpList items = driver::op_list(ops);
    if (!std::all_of(items.begin(), items.end(), [](const Op& o) { return o.has_model(); })) return false;
    g.assign_order(ir_operators(items));
    listed(ops, g);
    return true;
}

ir::CompileGraph* DriverFields::held_graph_if_any() const {
    return compile_graph_of(py::getattr(driver_, "_compile_graph", py::none()));
}

// Null means either that the driver holds no graph or that the list cannot be followed; op_list
// then looks up each item itself.
const ir::CompileGraph* DriverFields::graph_following_list() const {
    ir::CompileGraph* held = held_graph_if_any();
    return held && follow_list(ops(), *held) ? held : nullptr;
}

py::list DriverFields::ops() const { return driver_.attr("_ops"); }

OpList DriverFields::op_list() const {
    const ir::CompileGraph* g = graph_following_list();
    if (!g) return driver::op_list(ops());
    // The list is the graph's order: its operators are known without a lookup of each.
    return linked_ops(g->order());
}

void DriverFields::set_ops(py::list ops) { py::setattr(driver_, "_ops", ops); }

ir::CompileGraph& DriverFields::held_graph() {
    ir::CompileGraph* held = held_graph_if_any();
    return held ? *held : own_graph_;
}

// Follows the list anew at each call, so a host's edits to `_ops` between passes are picked up.
ir::CompileGraph& DriverFields::graph() {
    ir::CompileGraph& g = held_graph();
    const py::list list = ops();
    // A list that holds something other than an operator is refused here, by the operator
    // lookup that names it.
    if (!follow_list(list, g)) g.assign_order(ir_operators(driver::op_list(list)));
    return g;
}

void DriverFields::publish_order() {
    // Takes the graph through held_graph, not graph(): the latter would first follow the old list
    // and undo the order the pass has just made.
    ir::CompileGraph& g = held_graph();
    const std::vector<ir::Operator*> order = g.order();
    py::list kept(order.size());
    for (size_t i = 0; i < order.size(); ++i) kept[i] = host_of(*order[i]);
    py::list list = ops();
    // Replaces the contents in place, so whoever shares this list object sees the new order.
    if (PyList_SetSlice(list.ptr(), 0, PyList_GET_SIZE(list.ptr()), kept.ptr()) != 0) throw py::error_already_set();
    listed(list, g);
}

// A driver without the field counts as keeping its graph.
bool DriverFields::keeps_graph() const { return truthy(py::getattr(driver_, "_keep_graph", py::bool_(true))); }
void DriverFields::keep_graph(bool keep) { py::setattr(driver_, "_keep_graph", py::bool_(keep)); }

void DriverFields::fill_compile_context(const py::object& config, const char* compile_kind) {
    // Config a host set directly is held to the settings table as a settings file is, and
    // so is a setting this compile cannot carry out
    const py::module_ table = import("npu_compiler.platform.config");
    // The second check runs only when the first returns None, so at most one fault is reported,
    // and before the context is filled.
    py::object fault = table.attr("setting_faults")(config);
    if (fault.is_none()) fault = table.attr("refused_setting_line")(compile_kind, config);
    if (!fault.is_none()) fail(str_of(fault));
    std::vector<lower::NamedWeights> named;
    for (py::handle entry : table.attr("named_weights_read")(config, compile_kind))
        named.push_back({str_of(entry[py::int_(0)]), texts(entry[py::int_(1)])});
    // The context goes to the graph held now, the same one compile_context reads; call this after
    // renew_services, which gives the driver another graph.
    lower::fill_compile_context(held_graph(), config, std::move(named));
}

const lower::CompileContext& DriverFields::compile_context() const {
    // Static, so that the returned reference outlives the call. The cast below is unchecked and
    // relies on the graph's context being a lower::CompileContext.
    static const lower::CompileContext defaults;
    const ir::CompileGraph* held = held_graph_if_any();
    const ir::GraphContext* filled = (held ? *held : own_graph_).context();
    return filled ? static_cast<const lower::CompileContext&>(*filled) : defaults;
}

Planner DriverFields::planner() const { return Planner(driver_.attr("_memory_planner")); }
void DriverFields::set_planner(py::object planner) { py::setattr(driver_, "_memory_planner", planner); }
Dependencies DriverFields::dependencies() const { return Dependencies(driver_.attr("_dependency_tracker")); }
References DriverFields::references() const { return References(driver_.attr("_reference_tracker")); }

void renew_services(py::handle driver, py::handle reference_tracker, py::handle dependency_tracker,
                    py::handle memory_planner) {
    // Both trackers are built on the very graph stored in the driver, so they must be renewed
    // together with it.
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

// The order is not published, so the pass must leave it alone: the next graph() would restore the
// list's order.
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
