#include "bind_tracker.hpp"

#include <algorithm>

namespace npu::dependency {

namespace {

// The host object that stands for an operator in a list.
py::object host(const ir::OpRef& op) { return host_of(*op); }

// An operator's name for messages.
std::string label(const ir::Operator& op) { return op.name_; }

}  // namespace

// ---- the tracker -------------------------------------------------------------------------

void Tracker::add_op(py::object, py::object op, py::object dep_op) {
    graph_.add_dependency(ir_operator(op), ir_operator(dep_op));
}

py::object Tracker::get_dep_ops(py::object self, py::object op) {
    ir::Operator& key = ir_operator(op);
    if (!graph_.dependency_map().find(key)) return py::list();  // a new list, kept nowhere
    return py::cast(OperatorList(self, &graph_.dependency_map(), &key));
}

py::object Tracker::get_inv_dep_ops(py::object self, py::object op) {
    ir::Operator& key = ir_operator(op);
    if (!graph_.reader_map().find(key)) return py::list();
    return py::cast(OperatorList(self, &graph_.reader_map(), &key));
}

void Tracker::merge_op(py::object, py::object dst_op, py::object src_op) {
    graph_.merge(ir_operator(dst_op), ir_operator(src_op));
}

int64_t Tracker::reader_count(py::object, py::object op) {
    return static_cast<int64_t>(graph_.reader_count(ir_operator(op)));
}

void Tracker::drop_reader(py::object, py::object op, py::object reader) {
    graph_.drop_reader(ir_operator(op), ir_operator(reader));
}

std::string Tracker::to_text() const {
    auto dump = [](const ir::OpListMap& map, std::string& out) {
        for (const auto& entry : map.entries()) {
            out += label(*entry.first) + ": [";
            for (const ir::OpRef& op : entry.second) out += label(*op) + " ";
            out += "]\n";
        }
    };
    std::string out = "dependency map:\n";
    dump(graph_.dependency_map(), out);
    out += "\ninv dependency map:\n";
    dump(graph_.reader_map(), out);
    return out;
}

py::dict Tracker::map_view(py::object self, bool readers) {
    ir::OpListMap& map = readers ? graph_.reader_map() : graph_.dependency_map();
    py::dict out;
    for (const auto& entry : map.entries()) out[host(entry.first)] = py::cast(OperatorList(self, &map, entry.first.get()));
    return out;
}

// ---- the live list view ------------------------------------------------------------------

size_t OperatorList::size() const {
    const std::vector<ir::OpRef>* l = list();
    return l ? l->size() : 0;
}

size_t OperatorList::checked(int64_t index) const {
    const int64_t n = static_cast<int64_t>(size());
    if (index < 0) index += n;
    if (index < 0 || index >= n) fail_index("list index out of range");
    return static_cast<size_t>(index);
}

py::object OperatorList::at(int64_t index) const { return host((*list())[checked(index)]); }

void OperatorList::set(int64_t index, py::handle op) {
    ir::Operator& value = ir_operator(op);
    made()[checked(index)] = ir::OpRef(&value);
}

py::list OperatorList::items() const {
    py::list out;
    if (const std::vector<ir::OpRef>* l = list())
        for (const ir::OpRef& op : *l) out.append(host(op));
    return out;
}

bool OperatorList::contains(py::handle op) const {
    const ir::Operator* wanted = ir_operator_of(op);
    const std::vector<ir::OpRef>* l = list();
    return wanted && l && std::find(l->begin(), l->end(), wanted) != l->end();
}

int64_t OperatorList::index(py::handle op) const {
    const ir::Operator* wanted = ir_operator_of(op);
    if (const std::vector<ir::OpRef>* l = list()) {
        auto it = std::find(l->begin(), l->end(), wanted);
        if (wanted && it != l->end()) return it - l->begin();
    }
    fail_value(repr_of(op) + " is not in list");
}

void OperatorList::append(py::handle op) { made().emplace_back(&ir_operator(op)); }

void OperatorList::insert(int64_t index, py::handle op) {
    ir::Operator& value = ir_operator(op);
    std::vector<ir::OpRef>& l = made();
    const int64_t n = static_cast<int64_t>(l.size());
    if (index < 0) index = std::max<int64_t>(0, index + n);
    index = std::min(index, n);
    l.insert(l.begin() + index, ir::OpRef(&value));
}

void OperatorList::remove(py::handle op) {
    const int64_t at = index(op);
    made().erase(made().begin() + at);
}

void OperatorList::extend(py::handle ops) {
    std::vector<ir::OpRef> added;  // every item checked before the list changes
    for (py::handle op : ops) added.emplace_back(&ir_operator(op));
    std::vector<ir::OpRef>& l = made();
    l.insert(l.end(), added.begin(), added.end());
}

// Equal to a sequence of the same operators in the same order (operators compare by identity).
bool OperatorList::equals(py::handle other) const {
    const py::list mine = items();
    const py::list theirs = py::isinstance<OperatorList>(other) ? other.cast<const OperatorList&>().items()
                                                               : py::list(py::reinterpret_borrow<py::object>(other));
    if (mine.size() != theirs.size()) return false;
    for (size_t i = 0; i < mine.size(); ++i)
        if (!mine[i].is(theirs[i])) return false;
    return true;
}

void bind_operator_list(py::module_& m) {
    py::class_<OperatorList> cls(m, "OperatorList",
                                 "A live list of operators in a tracker's map: what it reads, or who reads it.");
    cls.def("__len__", &OperatorList::size);
    cls.def("__getitem__", &OperatorList::at, py::arg("index"));
    cls.def("__getitem__", [](const OperatorList& l, py::slice range) { return py::object(l.items()[range]); });
    cls.def("__setitem__", &OperatorList::set, py::arg("index"), py::arg("op"));
    cls.def("__iter__", [](const OperatorList& l) { return py::iter(l.items()); });
    cls.def("__contains__", &OperatorList::contains, py::arg("op"));
    cls.def("index", &OperatorList::index, py::arg("op"));
    cls.def("append", &OperatorList::append, py::arg("op"));
    cls.def("insert", &OperatorList::insert, py::arg("index"), py::arg("op"));
    cls.def("remove", &OperatorList::remove, py::arg("op"));
    cls.def("extend", &OperatorList::extend, py::arg("ops"));
    cls.def("__eq__", [](const OperatorList& l, py::object other) -> py::object {
        if (!py::isinstance<OperatorList>(other) && !PyList_Check(other.ptr()) && !PyTuple_Check(other.ptr()))
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(l.equals(other));
    });
    cls.attr("__hash__") = py::none();
    cls.def("__repr__", [](const OperatorList& l) { return repr_of(l.items()); });
}

}  // namespace npu::dependency
