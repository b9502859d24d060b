// The host's cycle collector made to see what a bound C++ object holds.
#pragma once

#include "host/python_host.hpp"

namespace npu {

// Whether the bound object `self` holds its constructed C++ object. The host tracks a new
// instance before pybind11 lays out its C++ parts, and laying them out for a class seen for
// the first time makes a weak reference, which may run the collector over that instance:
// until then its memory is still zero and there is no holder to look at.
inline bool holder_ready(PyObject* self) {
    const auto* inst = reinterpret_cast<const py::detail::instance*>(self);
    if (!inst->simple_layout && inst->nonsimple.values_and_holders == nullptr) return false;
    return py::detail::is_holder_constructed(self);
}

// A type setup (py::custom_type_setup) for a bound type `T` whose objects hold host objects
// in C++ members: `Visit(obj, visit, arg)` shows each of them to the collector, `Clear(obj)`
// drops them when the collector breaks a cycle. pybind11's own traverse and clear (the
// instance dictionary) run too.
template <class T, int (*Visit)(T&, visitproc, void*), void (*Clear)(T&)>
void collect_held_objects(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
        if (int r = py::detail::pybind11_traverse(self, visit, arg)) return r;
        if (!holder_ready(self)) return 0;
        return Visit(py::cast<T&>(py::handle(self)), visit, arg);
    };
    type->tp_clear = [](PyObject* self) -> int {
        if (holder_ready(self)) Clear(py::cast<T&>(py::handle(self)));
        return py::detail::pybind11_clear(self);
    };
}

}  // namespace npu
