// Searches of host lists by object identity (`is`), for trackers whose lists hold
// operator objects that are compared by identity, never by equality.
#pragma once

#include "host/python_host.hpp"

namespace npu {

// Position of the first entry of `list` that is `obj`, or -1.
inline py::ssize_t find_identical(py::handle list, py::handle obj) {
    const py::ssize_t n = PyList_GET_SIZE(list.ptr());
    for (py::ssize_t i = 0; i < n; ++i)
        if (PyList_GET_ITEM(list.ptr(), i) == obj.ptr()) return i;
    return -1;
}

inline bool contains_identical(py::handle list, py::handle obj) { return find_identical(list, obj) >= 0; }

// Replaces the first entry of `list` that is `old_obj` with `new_obj`; false when there is none.
inline bool replace_first_identical(py::handle list, py::handle old_obj, py::handle new_obj) {
    const py::ssize_t i = find_identical(list, old_obj);
    if (i < 0) return false;
    if (PyList_SetItem(list.ptr(), i, py::reinterpret_borrow<py::object>(new_obj).release().ptr()) != 0)
        throw py::error_already_set();
    return true;
}

// Removes the first entry of `list` that is `obj`; false when there is none.
inline bool remove_first_identical(py::handle list, py::handle obj) {
    const py::ssize_t i = find_identical(list, obj);
    if (i < 0) return false;
    if (PySequence_DelItem(list.ptr(), i) != 0) throw py::error_already_set();
    return true;
}

// `value` as a list, failing with TypeError when a tracker's stored entry is not one.
inline py::list as_list(py::handle value, const char* what) {
    if (!PyList_Check(value.ptr())) fail_type(std::string(what) + " must be a list, not '" + type_name(value) + "'");
    return py::reinterpret_borrow<py::list>(value);
}

}  // namespace npu
