// Registering first-generation operator classes: the trampoline that lets host subclasses
// override the hooks, the cycle collector's view of an operator, and the constructor.
#pragma once

#include <functional>
#include <optional>
#include <typeinfo>
#include <utility>

#include "bind_operator.hpp"
#include "host/op_class_host.hpp"

namespace npu::firstgen {

// Every hook, routed to a host override when a host subclass defines one.
template <class T>
class HostHooks : public T {
public:
    using T::T;
    bool gen_shape() override {
        if (std::optional<bool> r = hook<bool>("gen_shape")) return *r;
        return T::gen_shape();
    }
    void prepare_content() override {
        if (!ran("prepare_content")) T::prepare_content();
    }
    bool can_be_merged() override {
        if (std::optional<bool> r = hook<bool>("can_be_merged")) return *r;
        return T::can_be_merged();
    }
    bool is_in_type() override {
        if (std::optional<bool> r = hook<bool>("is_in_type")) return *r;
        return T::is_in_type();
    }
    void zt_expand_ops() override {
        if (!ran("zt_expand_ops")) T::zt_expand_ops();
    }
    py::object remove_unused_ops() override {
        if (std::optional<py::object> r = hook<py::object>("remove_unused_ops")) return *r;
        return T::remove_unused_ops();
    }
    void calc_common_addr(bool need_append) override {
        if (!ran("_calc_common_addr", need_append)) T::calc_common_addr(need_append);
    }
    void calc_prepared_addr() override {
        if (!ran("_calc_prepared_addr")) T::calc_prepared_addr();
    }
    void write_info_record() override {
        if (!ran("_write_op_info")) T::write_info_record();
    }
    bool set_exe_info() override {
        if (std::optional<bool> r = hook<bool>("set_exe_info")) return *r;
        return T::set_exe_info();
    }
    void insert(py::object input_ops, py::object output_ops) override {
        if (!ran("insert", input_ops, output_ops)) T::insert(input_ops, output_ops);
    }
    void gen_op_id(py::object relative_op, py::object position) override {
        if (!ran("gen_op_id", relative_op, position)) T::gen_op_id(relative_op, position);
    }
    py::object extra_attr(py::object name) override {
        if (std::optional<py::object> r = hook<py::object>("extra_attr", name)) return *r;
        return T::extra_attr(name);
    }
    void do_extra_func(py::object func_name, py::object arg) override {
        if (!ran("do_extra_func", func_name, arg)) T::do_extra_func(func_name, arg);
    }
    void set_next_exec_addr(py::object next_op, py::object next_addr) override {
        if (!ran("set_next_exec_addr", next_op, next_addr)) T::set_next_exec_addr(next_op, next_addr);
    }
    bool feed_input(py::object shape, py::object data) override {
        if (std::optional<bool> r = hook<bool>("gen_shape", shape, data)) return *r;
        return T::feed_input(shape, data);
    }
    void confirm_cpu_addr_type() override {
        if (!ran("confirm_cpu_addr_type")) T::confirm_cpu_addr_type();
    }
    void analyze_cmd_level() override {
        if (!ran("analyze_cmd_level")) T::analyze_cmd_level();
    }
    void write_op_data() override {
        if (!ran("write_op_data")) T::write_op_data();
    }
    void write_op_cmd(bool need_append) override {
        if (!ran("write_op_cmd", need_append)) T::write_op_cmd(need_append);
    }
    void write_op_info() override {
        if (!ran("write_op_info")) T::write_op_info();
    }
    void fill_vacancy_data(bool need_fill) override {
        if (!ran("fill_vacancy_data", need_fill)) T::fill_vacancy_data(need_fill);
    }

private:
    const void* self() const { return static_cast<const T*>(this); }
    template <class R, class... Args>
    std::optional<R> hook(const char* name, Args&... args) const {
        return host_hook<R>(self(), typeid(T), name, args...);
    }
    template <class... Args>
    bool ran(const char* name, Args&... args) const {
        return host_hook_ran(self(), typeid(T), name, args...);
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

// Replaces the class's bound `__init__` (pybind11's constructor, `raw`) by the one a host
// caller reaches: the operator takes the counter's number, which then counts on; `raw`
// builds the C++ operator, which is linked to its host object; `setup` then sets the
// class's own fields. The same for every class.
void def_construct(py::handle cls, py::object raw, std::function<void(py::handle, Operator&)> setup);

// __init__(name, attrs): builds the C++ operator (the trampoline for a host subclass), as
// def_construct tells.
template <class Cls>
void def_constructor(Cls& cls, std::function<void(py::handle, Operator&)> setup = {}) {
    using T = typename Cls::type;
    cls.def(py::init([](py::object n, py::object a) { return new T(n, a); },
                     [](py::object n, py::object a) { return new HostHooks<T>(n, a); }),
            py::arg("name"), py::arg("attrs"));
    def_construct(cls, cls.attr("__init__"), std::move(setup));
}

}  // namespace npu::firstgen
