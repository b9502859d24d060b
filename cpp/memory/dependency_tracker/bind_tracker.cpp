/*
 * Serves the host's dependency queries and edits from the two maps of a compile graph, one from an
 * operator to what it reads and one from an operator to its readers. Host objects are resolved to
 * IR operators on the way in, and edits are passed to the graph. Lists go back as views that carry
 * the tracker object and a map-and-key slot, so they follow later changes.
 */
#include "bind_tracker.hpp"

namespace npu::dependency {

namespace {

// The host object that stands for an operator in a list.
py::object host(const ir::OpRef& op) { return host_of(*op); }

// An operator's name for messages.
std::string label(const ir::Operator& op) { return op.name_; }

}  // namespace

// ---- the tracker -------------------------------------------------------------------------

void Tracker::add_op(py::object, py::object op, py::object dep_op) {
    graph().add_dependency(ir_operator(op), ir_operator(dep_op));
}

py::object Tracker::get_dep_ops(py::object self, py::object op) {
    ir::Operator& key = ir_operator(op);
    if (!graph().dependency_map().find(key)) return py::list();  // a new list, kept nowhere
    // The slot holds a plain pointer to the map and a key, not the list itself, so the view
    // depends on the graph staying alive.
    return py::cast(OperatorList(self, MapSlot{&graph().dependency_map(), ir::OpRef(&key)}));
}

py::object Tracker::get_inv_dep_ops(py::object self, py::object op) {
    ir::Operator& key = ir_operator(op);
    // Appending to this plain list does not reach the graph, unlike appending to the view returned
    // below.
    if (!graph().reader_map().find(key)) return py::list();
    return py::cast(OperatorList(self, MapSlot{&graph().reader_map(), ir::OpRef(&key)}));
}

void Tracker::merge_op(py::object, py::object dst_op, py::object src_op) {
    graph().merge(ir_operator(dst_op), ir_operator(src_op));
}

int64_t Tracker::reader_count(py::object, py::object op) {
    return static_cast<int64_t>(graph().reader_count(ir_operator(op)));
}

void Tracker::drop_reader(py::object, py::object op, py::object reader) {
    graph().drop_reader(ir_operator(op), ir_operator(reader));
}

std::string Tracker::to_text() const {
    // A space follows each name, the last one included, so an operator B that reads A prints as
    // "B: [A ]".
    auto dump = [](const ir::OpListMap& map, std::string& out) {
        for (const auto& entry : map.entries()) {
            out += label(*entry.first) + ": [";
            for (const ir::OpRef& op : entry.second) out += label(*op) + " ";
            out += "]\n";
        }
    };
    std::string out = "dependency map:\n";
    dump(graph().dependency_map(), out);
    out += "\ninv dependency map:\n";
    dump(graph().reader_map(), out);
    return out;
}

py::dict Tracker::map_view(py::object self, bool readers) {
    ir::OpListMap& map = readers ? graph().reader_map() : graph().dependency_map();
    py::dict out;
    // The set of keys is fixed when the dict is built, while each list stays live: an operator
    // that gains its first entry later is missing from this dict.
    for (const auto& entry : map.entries()) out[host(entry.first)] = py::cast(OperatorList(self, MapSlot{&map, entry.first}));
    return out;
}

void bind_operator_list(py::module_& m) {
    bind_operator_list_view<OperatorList>(m, "OperatorList",
                                          "A live list of operators in a tracker's map: what it reads, or who reads it.");
}

}  // namespace npu::dependency
