// A live mapping view of a C++ table: the host reads and edits the table through it as
// through a dict, and assigning a mapping to it replaces the table's entries. Host edge,
// header-only.
//
// `View` is the view's class; it offers the table typed:
//   using Key, Value;                              // a key, and a value as the table holds it
//   std::optional<Key> key_of(py::handle) const;   // a key looked up; none: no entry has it
//   Key new_key(py::handle) const;                 // a key to set; refuses what none can be
//   Value new_value(py::handle) const;             // a value to set; refuses what none can be
//   std::vector<Key> keys() const;                 // in the table's order
//   py::object find(const Key&) const;             // the entry as the host sees it; null: none
//   void set(const Key&, Value) const;
//   bool erase(const Key&) const;
//   void clear() const;
//   size_t size() const;
#pragma once

#include <utility>
#include <vector>

#include "host/python_host.hpp"

namespace npu {

// The view's entries as a new dict, in the table's order.
template <class View>
py::dict mapping_copy(const View& view) {
    py::dict out;
    for (const auto& key : view.keys()) out[py::cast(key)] = view.find(key);
    return out;
}

// Every entry of `mapping` in place of the table's: all are converted before the table
// changes, so a refused entry leaves it as it was.
template <class View>
void assign_mapping(const View& view, py::handle mapping) {
    PyObject* items = PyMapping_Items(mapping.ptr());
    if (!items) throw py::error_already_set();
    const py::list pairs = py::reinterpret_steal<py::list>(items);
    std::vector<std::pair<typename View::Key, typename View::Value>> entries;
    entries.reserve(pairs.size());
    for (py::handle pair : pairs) entries.emplace_back(view.new_key(pair[py::int_(0)]), view.new_value(pair[py::int_(1)]));
    view.clear();
    for (auto& [key, value] : entries) view.set(key, std::move(value));
}

// The operations of a mutable mapping on `cls`: keys, values and items as new lists in the
// table's order, equality and repr those of the dict of its entries; the class is
// registered as a MutableMapping.
template <class View>
void def_mapping_view(py::class_<View>& cls) {
    const auto missing = [](py::handle key) { return py::key_error(repr_of(key)); };
    cls.def("__len__", [](const View& v) { return v.size(); });
    cls.def("__getitem__", [missing](const View& v, py::handle key) {
        if (const auto k = v.key_of(key))
            if (py::object found = v.find(*k)) return found;
        throw missing(key);
    });
    cls.def("__setitem__", [](const View& v, py::handle key, py::handle value) {
        v.set(v.new_key(key), v.new_value(value));
    });
    cls.def("__delitem__", [missing](const View& v, py::handle key) {
        const auto k = v.key_of(key);
        if (!k || !v.erase(*k)) throw missing(key);
    });
    cls.def("__contains__", [](const View& v, py::handle key) {
        const auto k = v.key_of(key);
        return k && static_cast<bool>(v.find(*k));
    });
    cls.def("__iter__", [](const View& v) { return py::iter(py::cast(v.keys())); });
    cls.def("keys", [](const View& v) { return py::cast(v.keys()); });
    cls.def("values", [](const View& v) {
        py::list out;
        for (const auto& key : v.keys()) out.append(v.find(key));
        return out;
    });
    cls.def("items", [](const View& v) {
        py::list out;
        for (const auto& key : v.keys()) out.append(py::make_tuple(py::cast(key), v.find(key)));
        return out;
    });
    cls.def("get", [](const View& v, py::handle key, py::object otherwise) -> py::object {
        if (const auto k = v.key_of(key))
            if (py::object found = v.find(*k)) return found;
        return otherwise;
    }, py::arg("key"), py::arg("default") = py::none());
    cls.def("clear", [](const View& v) { v.clear(); });
    cls.def("copy", [](const View& v) { return mapping_copy(v); });
    cls.def("pop", [missing](const View& v, py::handle key, py::args otherwise) -> py::object {
        if (const auto k = v.key_of(key)) {
            if (py::object found = v.find(*k)) {
                v.erase(*k);
                return found;
            }
        }
        if (otherwise.size() > 0) return otherwise[0];
        throw missing(key);
    }, py::arg("key"));
    cls.def("setdefault", [](const View& v, py::handle key, py::object value) -> py::object {
        if (const auto k = v.key_of(key))
            if (py::object found = v.find(*k)) return found;
        v.set(v.new_key(key), v.new_value(value));
        return v.find(*v.key_of(key));
    }, py::arg("key"), py::arg("default") = py::none());
    cls.def("update", [](const View& v, py::args mappings, py::kwargs entries) {
        if (mappings.size() > 1) fail_type("update expected at most 1 argument, got " + std::to_string(mappings.size()));
        py::dict all;
        if (mappings.size() == 1) all = py::dict(mappings[0]);
        for (auto entry : entries) all[entry.first] = entry.second;
        for (auto entry : all) v.set(v.new_key(entry.first), v.new_value(entry.second));
    });
    cls.def("__eq__", [](const View& v, py::handle other) {
        PyObject* equal = PyObject_RichCompare(mapping_copy(v).ptr(), other.ptr(), Py_EQ);
        if (!equal) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(equal);
    });
    cls.def("__repr__", [](const View& v) { return repr_of(mapping_copy(v)); });
    import("collections.abc").attr("MutableMapping").attr("register")(cls);
}

}  // namespace npu
