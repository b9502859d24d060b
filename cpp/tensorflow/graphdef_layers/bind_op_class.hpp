// Registering operator classes: the trampoline that lets host subclasses override
// the hooks, and the helpers every family file uses to bind its classes' members
// in their order (constructor, hooks, members still pending, node attributes).
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "host/op_class_host.hpp"
#include "tensorflow/graphdef_layers/bind_operator_base.hpp"

namespace npu::ops {

using npu::class_name;
using npu::def_pending;
using npu::def_pending_classmethod;
using npu::pending;

// Every hook of the model, routed to a host override when a host subclass defines one.
template <class Base>
class HostHooks : public Base {
public:
    using Base::Base;
    bool gen_shape() override {
        if (std::optional<bool> answer = hook<bool>("gen_shape")) return *answer;
        return Base::gen_shape();
    }
    bool feed_shape(const std::optional<Shape>& shape) override {
        if (std::optional<bool> shaped = host_feed_shape(self(), typeid(Base), shape)) return *shaped;
        return Base::feed_shape(shape);
    }
    void prepare_content() override {
        if (!ran("prepare_content")) Base::prepare_content();
    }
    void write_op_cmd() override {
        if (!ran("write_op_cmd")) Base::write_op_cmd();
    }
    void update_weights() override {
        if (!ran("update_weights")) Base::update_weights();
    }
    void acquire_tmp_size() override {
        if (!ran("acquire_tmp_size")) Base::acquire_tmp_size();
    }
    py::object acquire_mcu_struct_content() override {
        if (std::optional<py::object> answer = hook<py::object>("acquire_mcu_struct_content")) return *answer;
        return Base::acquire_mcu_struct_content();
    }
    int64_t get_weights_num() override {
        if (std::optional<int64_t> answer = hook<int64_t>("get_weights_num")) return *answer;
        return Base::get_weights_num();
    }
    int64_t get_flops() override {
        if (std::optional<int64_t> answer = hook<int64_t>("get_flops")) return *answer;
        return Base::get_flops();
    }
    void acquire_cache_size() override {
        if (!ran("acquire_cache_size")) Base::acquire_cache_size();
    }

private:
    const void* self() const { return static_cast<const Base*>(this); }
    template <class R>
    std::optional<R> hook(const char* name) const { return host_hook<R>(self(), typeid(Base), name); }
    bool ran(const char* name) const { return host_hook_ran(self(), typeid(Base), name); }
};

template <class T, class Parent>
using OpClass = py::class_<T, Parent, HostHooks<T>>;

inline void collect_operator_fields(PyHeapTypeObject* heap_type) { collect_host_fields<Operator>(heap_type); }

// A family class `name` deriving from `Parent`; `doc` may be null (no documentation string).
template <class T, class Parent>
OpClass<T, Parent> op_class(py::module_& m, const char* name, const char* doc = nullptr) {
    OpClass<T, Parent> cls(m, name, doc, py::dynamic_attr(), py::custom_type_setup(collect_operator_fields));
    keep_own_members(cls);  // the constructor takes its place among the members where def_constructor puts it
    return cls;
}

// Replaces the class's bound `__init__` (pybind11's constructor, `raw`) by the one a host
// caller reaches: it refuses an instance of another class, numbers the operator, runs
// `raw`, then links the C++ operator to its host object. The same for every class.
void def_construct(py::handle cls, py::object raw);

// __init__(name, attrs, reference_tracker): builds the C++ operator (the trampoline for a
// host subclass), then links it to its host object.
template <class Cls>
void def_constructor(Cls& cls) {
    using T = typename Cls::type;
    cls.def(py::init([](py::object n, py::object a, py::object t) { return new T(OpArgs{n, a, t}); },
                     [](py::object n, py::object a, py::object t) { return new HostHooks<T>(OpArgs{n, a, t}); }),
            py::arg("name"), py::arg("attrs"), py::arg("reference_tracker"));
    def_construct(cls, cls.attr("__init__"));
}

// Binds the hooks `names` (in that order) to their virtual members, so the class's
// table lists them where its source places them and a call reaches the C++ override.
// The hooks are members of Operator: every class holds OpsBase's one function object of
// each (taking `self` as an Operator) instead of a binding of its own.
void def_hooks(py::object cls, std::initializer_list<const char*> names);

// A byte-string field read from a node attribute (b"SAME", b"NHWC"), kept as text in C++.
template <class Cls, class M>
void def_bytes(Cls& cls, const char* name, std::string M::*member) {
    using T = typename Cls::type;
    cls.def_property(
        name, [member](T& self) { return py::bytes(self.*member); },
        [member](T& self, py::bytes v) { self.*member = std::string(v); });
}

// Host view of an optional field: None when it has no value.
template <class Cls, class M, class V>
void def_optional(Cls& cls, const char* name, std::optional<V> M::*member) {
    using T = typename Cls::type;
    cls.def_property(
        name, [member](T& self) -> py::object { return self.*member ? py::cast(*(self.*member)) : py::none(); },
        [member](T& self, py::object v) {
            if (v.is_none()) self.*member = std::nullopt;
            else self.*member = v.cast<V>();
        });
}

}  // namespace npu::ops
