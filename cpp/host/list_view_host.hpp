// What both kinds of live list view (operator links, command words and kinds) share with a
// host list: the operations on their items read out as one (`+` both ways, `+=` as an
// extend of the view itself, `*` both ways, `copy`) and the place of an item by a host
// index. Host edge, header-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/errors.hpp"
#include "host/python_host.hpp"

namespace npu {

// The place of item `index` (negative from the end) in a list of `size` items, as a host
// list counts; an IndexError "list index out of range" past either end.
inline size_t list_item_index(int64_t index, size_t size) {
    const int64_t n = static_cast<int64_t>(size);
    if (index < 0) index += n;
    if (index < 0 || index >= n) fail_index("list index out of range");
    return static_cast<size_t>(index);
}

// `snapshot`: the view's member that gives its items as a new host list; `items_arg`: the
// keyword name of the items an addition takes.
template <class Cls, class View = typename Cls::type>
void def_list_sequence_ops(Cls& cls, py::list (View::*snapshot)() const, const char* items_arg) {
    cls.def("__iadd__", [](py::object self, py::handle items) {
        instance_of<View>(self).extend(items);
        return self;
    }, py::arg(items_arg));
    cls.def("__add__", [snapshot](const View& l, py::handle items) {
        return py::object(std::invoke(snapshot, l) + py::list(py::reinterpret_borrow<py::object>(items)));
    }, py::arg(items_arg));
    cls.def("__radd__", [snapshot](const View& l, py::handle items) {
        return py::object(py::list(py::reinterpret_borrow<py::object>(items)) + std::invoke(snapshot, l));
    }, py::arg(items_arg));
    auto repeated = [snapshot](const View& l, py::ssize_t n) {
        PyObject* out = PySequence_Repeat(std::invoke(snapshot, l).ptr(), n);
        if (!out) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(out);
    };
    cls.def("__mul__", repeated, py::arg("n"));
    cls.def("__rmul__", repeated, py::arg("n"));
    cls.def("copy", [snapshot](const View& l) { return std::invoke(snapshot, l); });
}

}  // namespace npu
