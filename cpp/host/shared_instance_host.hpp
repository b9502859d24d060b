// One C++ instance that a module owns and the other modules reach through its type. No
// module links another, so the owner hands the instance out as a capsule, the attribute of
// its module that a `SharedInstance` names; a reader gets the typed instance back from it,
// once per module, the capsule's name checked. Host edge, header-only.
#pragma once

#include "host/python_host.hpp"

namespace npu {

// Where one shared instance of `T` lives: the owner's module, the attribute holding the
// capsule, and the capsule's name.
template <class T>
struct SharedInstance {
    const char* module;
    const char* attribute;
    const char* capsule;
};

// Called by the owner's module as it is made: `instance` lives as long as the process.
template <class T>
void hand_out(py::module_& m, const SharedInstance<T>& where, T* instance) {
    m.attr(where.attribute) = py::capsule(instance, where.capsule);
}

// The owner's instance, from any module (importing the owner's module if need be).
template <class T>
T& shared_instance(const SharedInstance<T>& where) {
    py::object capsule = py::module_::import(where.module).attr(where.attribute);
    void* p = PyCapsule_GetPointer(capsule.ptr(), where.capsule);
    if (!p) throw py::error_already_set();
    return *static_cast<T*>(p);
}

}  // namespace npu
