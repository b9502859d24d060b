// Loading an operator base class from a host object in one step. Host edge, header-only.
//
// Where an operator base is a virtual base of some classes (or is otherwise reached through
// pointer adjustments), pybind11 loads it by trying every derived class in turn, which costs
// up to ~100 us a load. A class that registers the cast from its own C++ object (the pointer
// pybind11 holds) to the base is loaded through that cast instead; the table of casts of a
// base is shared by every module of the process (pybind11's shared data), and a host object
// whose class registered none takes pybind11's way.
#pragma once

#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "host/python_host.hpp"

namespace npu {

template <class Base>
using HostCast = Base* (*)(void*);

template <class Base>
std::unordered_map<std::type_index, HostCast<Base>>& host_casts() {
    using Table = std::unordered_map<std::type_index, HostCast<Base>>;
    static Table* table = [] {
        const std::string key = std::string("npu.host_casts.") + typeid(Base).name();
        auto* shared = static_cast<Table*>(py::get_shared_data(key));
        if (!shared) shared = static_cast<Table*>(py::set_shared_data(key, new Table()));
        return shared;
    }();
    return *table;
}

// Registers the cast from a `T` held by the host to its `Base` subobject.
template <class Base, class T>
void register_host_cast() {
    host_casts<Base>()[std::type_index(typeid(T))] = [](void* p) -> Base* { return static_cast<T*>(p); };
}

// The `Base` subobject of `src` when its class registered its cast, else null.
template <class Base>
Base* registered_host_cast(PyObject* src) {
    const std::vector<py::detail::type_info*>& bases = py::detail::all_type_info(Py_TYPE(src));
    if (bases.size() != 1) return nullptr;
    auto* inst = reinterpret_cast<py::detail::instance*>(src);
    if (!inst->simple_layout || !inst->simple_holder_constructed || !inst->simple_value_holder[0]) return nullptr;
    const auto& casts = host_casts<Base>();
    auto it = casts.find(std::type_index(*bases.front()->cpptype));
    return it == casts.end() ? nullptr : it->second(inst->simple_value_holder[0]);
}

// The caster of a base loaded through registered casts first: a header declares
// `template <> class pybind11::detail::type_caster<Base> : public npu::RegisteredCaster<Base> {};`
// before any load of `Base`.
template <class Base>
class RegisteredCaster : public py::detail::type_caster_base<Base> {
public:
    bool load(py::handle src, bool convert) {
        if (src) {
            if (Base* op = registered_host_cast<Base>(src.ptr())) {
                this->value = op;
                return true;
            }
        }
        return py::detail::type_caster_base<Base>::load(src, convert);
    }
};

}  // namespace npu
