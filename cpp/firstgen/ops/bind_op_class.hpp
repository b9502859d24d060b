// Registering first-generation operator classes: the trampoline that lets host subclasses
// override the hooks, the cycle collector's view of an operator, and the constructor.
#pragma once

#include <functional>

#include "bind_operator.hpp"
#include "common/op_class_host.hpp"

namespace npu::firstgen {

// Every hook, routed to a host override when a host subclass defines one.
template <class T>
class HostHooks : public T {
public:
    using T::T;
    bool gen_shape() override { PYBIND11_OVERRIDE(bool, T, gen_shape, ); }
    void prepare_content() override { PYBIND11_OVERRIDE(void, T, prepare_content, ); }
    bool can_be_merged() override { PYBIND11_OVERRIDE(bool, T, can_be_merged, ); }
    bool is_in_type() override { PYBIND11_OVERRIDE(bool, T, is_in_type, ); }
    void zt_expand_ops() override { PYBIND11_OVERRIDE(void, T, zt_expand_ops, ); }
    py::object remove_unused_ops() override { PYBIND11_OVERRIDE(py::object, T, remove_unused_ops, ); }
    void calc_common_addr(py::object need_append) override {
        PYBIND11_OVERRIDE_NAME(void, T, "_calc_common_addr", calc_common_addr, need_append);
    }
    void calc_prepared_addr() override {
        PYBIND11_OVERRIDE_NAME(void, T, "_calc_prepared_addr", calc_prepared_addr, );
    }
    void write_info_record() override {
        PYBIND11_OVERRIDE_NAME(void, T, "_write_op_info", write_info_record, );
    }
    bool set_exe_info() override { PYBIND11_OVERRIDE(bool, T, set_exe_info, ); }
    void insert(py::object input_ops, py::object output_ops) override {
        PYBIND11_OVERRIDE(void, T, insert, input_ops, output_ops);
    }
    void gen_op_id(py::object relative_op, py::object position) override {
        PYBIND11_OVERRIDE(void, T, gen_op_id, relative_op, position);
    }
    py::object extra_attr(py::object name) override { PYBIND11_OVERRIDE(py::object, T, extra_attr, name); }
    void do_extra_func(py::object func_name, py::object arg) override {
        PYBIND11_OVERRIDE(void, T, do_extra_func, func_name, arg);
    }
    void set_next_exec_addr(py::object next_op, py::object next_addr) override {
        PYBIND11_OVERRIDE(void, T, set_next_exec_addr, next_op, next_addr);
    }
};

// `extra_attr` and `do_extra_func` on a host class, through the hooks; every call that
// omits `arg` gets a new empty list.
inline void def_extra_members(py::handle cls) {
    def_method(cls, "extra_attr", [](Operator& o, py::object name) { return o.extra_attr(name); }, py::arg("name"));
    def_method(
        cls, "do_extra_func",
        [](Operator& o, py::object func_name, py::object arg) {
            if (arg.is_none()) arg = py::list();
            o.do_extra_func(func_name, arg);
        },
        py::arg("func_name"), py::arg("arg") = py::none());
}

template <class T, class Parent>
using OpClass = py::class_<T, Parent, HostHooks<T>>;

// __init__(name, attrs): the uid comes from OpsBase.UID, which then counts on; `setup`
// then sets the class's own fields.
template <class Cls>
void def_constructor(Cls& cls, py::object base, std::function<void(py::handle, Operator&)> setup = {}) {
    using T = typename Cls::type;
    cls.def(py::init([](py::object n, py::object a) { return new T(n, a); },
                     [](py::object n, py::object a) { return new HostHooks<T>(n, a); }),
            py::arg("name"), py::arg("attrs"));
    py::object raw = cls.attr("__init__");
    cls.attr("__init__") = py::cpp_function(
        [raw, base, setup](py::object self, py::object name, py::object attrs) {
            const int64_t uid = to_int(base.attr("UID"), "OpsBase.UID");
            raw(self, name, attrs);
            Operator& op = operator_of(self);
            op.uid = uid;
            op.bind_host(self.ptr());
            base.attr("UID") = uid + 1;
            if (setup) setup(self, op);
        },
        // named apart from "__init__", which pybind11 would take for a constructor of its own
        py::name("construct"), py::is_method(cls), py::arg("name"), py::arg("attrs"));
}

}  // namespace npu::firstgen
