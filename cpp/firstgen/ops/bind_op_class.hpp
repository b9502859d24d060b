// Registering first-generation operator classes: the trampoline that lets host subclasses
// override the hooks, the cycle collector's view of an operator, and the constructor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>

#include "bind_extra_attrs.hpp"
#include "bind_operator.hpp"
#include "catalogue_classes.hpp"
#include "host/op_class_host.hpp"

namespace npu::firstgen {

// Every hook, routed to a host override when a host subclass defines one.
template <class T>
class HostHooks : public Hosted<T> {
public:
    using Hosted<T>::Hosted;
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
    std::vector<Operator*> remove_unused_ops() override {
        std::optional<py::object> r = hook<py::object>("remove_unused_ops");
        if (!r) return T::remove_unused_ops();
        std::vector<Operator*> out;
        for (py::handle op : py::iter(*r)) out.push_back(&operator_of(op));
        return out;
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
    bool is_ready() override {
        if (std::optional<bool> r = hook<bool>("set_exe_info")) return *r;
        return T::is_ready();
    }
    void insert(const std::vector<Operator*>& input_ops, const std::vector<Operator*>& output_ops) override {
        if (!host_overrides("insert")) return T::insert(input_ops, output_ops);
        py::gil_scoped_acquire gil;
        py::list in = host_list(input_ops), out = host_list(output_ops);
        ran("insert", in, out);
    }
    void place_in_order(Operator* relative_op, Position position) override {
        if (!host_overrides("gen_op_id")) return T::place_in_order(relative_op, position);
        py::gil_scoped_acquire gil;
        py::object relative = host_or_none(relative_op);
        py::str where(position_text(position));
        ran("gen_op_id", relative, where);
    }
    ExtraValue extra_attr(const std::string& name) override {
        if (!host_overrides("extra_attr")) return T::extra_attr(name);
        py::gil_scoped_acquire gil;
        py::str key(name);
        std::optional<py::object> r = hook<py::object>("extra_attr", key);
        return r ? extra_from_host(*r) : T::extra_attr(name);
    }
    void do_extra_func(ExtraCall& call) override {
        if (!ran("do_extra_func", call.func_name, call.arg)) T::do_extra_func(call);
    }
    void set_next_exec_addr(Operator* next_op, std::optional<int64_t> next_addr) override {
        if (!host_overrides("set_next_exec_addr")) return T::set_next_exec_addr(next_op, next_addr);
        py::gil_scoped_acquire gil;
        py::object next = host_or_none(next_op);
        py::object addr = next_addr ? py::object(py::int_(*next_addr)) : py::object(py::none());
        ran("set_next_exec_addr", next, addr);
    }
    bool feed_input(const ir::Shape& shape, const std::optional<ir::Bulk>& data) override {
        if (host_overrides("gen_shape")) {
            py::gil_scoped_acquire gil;
            py::object dims = py::cast(shape);
            py::object values = data ? field_view(ir::ValueSlot(*data)) : py::object(py::none());
            if (std::optional<bool> r = hook<bool>("gen_shape", dims, values)) return *r;
        }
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
    bool host_overrides(const char* name) const {
        py::gil_scoped_acquire gil;
        return static_cast<bool>(detail::host_override(self(), typeid(T), name));
    }
    static py::list host_list(const std::vector<Operator*>& ops) {
        py::list out;
        for (Operator* op : ops) out.append(host_of(*op));
        return out;
    }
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
    def_method(
        cls, "extra_attr",
        [](Operator& o, py::object name) -> py::object {
            // a name that is no text names no entry
            return PyUnicode_Check(name.ptr()) ? extra_to_host(o.extra_attr(name.cast<std::string>())) : py::none();
        },
        py::arg("name"));
    def_method(
        cls, "do_extra_func",
        [](Operator& o, py::object func_name, py::object arg) {
            ExtraCall call{std::move(func_name), arg.is_none() ? py::list() : std::move(arg)};
            o.do_extra_func(call);
        },
        py::arg("func_name"), py::arg("arg") = py::none());
}

template <class T, class Parent>
using OpClass = py::class_<T, Parent, HostHooks<T>>;

// Replaces the class's bound `__init__` (pybind11's constructor, `raw`) by the one a host
// caller reaches: the operator takes the number of `counter` (the process's operator
// counter, `ops`'s), which then counts on; `raw` builds the C++ operator, which is linked
// to its host object; `setup` then sets the class's own fields. The same for every class.
inline void def_construct(py::handle cls, py::object raw, std::function<void(py::handle, Operator&)> setup,
                          int64_t& counter) {
    py::setattr(cls, "__init__", py::cpp_function(
        [raw, setup, &counter](py::object self, py::object name, py::object attrs) {
            const int64_t uid = counter;
            raw(self, name, attrs);
            Operator& op = operator_of(self);
            op.uid = uid;
            op.bind_host(self.ptr());
            counter = uid + 1;
            if (setup) setup(self, op);
        },
        // named apart from "__init__", which pybind11 would take for a constructor of its own
        py::name("construct"), py::is_method(cls), py::arg("name"), py::arg("attrs")));
}

// A new operator of the edge class H named `name`, with the node's attribute map `attrs` and
// the families of its class.
template <class H>
H* hosted(py::handle name, py::object attrs) {
    auto op = std::make_unique<H>(host_operator_name(name));
    op->set_families(kinds_of<H>());
    set_host_attrs(*op, std::move(attrs));
    return op.release();
}

// A new operator of the class T named `name` with the attribute records `records` and its
// host object, as the host's call of the class makes one (def_construct), without the call:
// the operator takes the counter's number, is linked to its host object, then `setup` runs.
template <class T>
py::object make_with_records(const std::string& name, graphdef::AttrMapView records,
                             const std::function<void(py::handle, Operator&)>& setup,
                             int64_t& counter = operator_counter()) {
    const int64_t uid = counter;
    auto made = std::make_unique<Hosted<T>>(name);
    made->set_families(kinds_of<Hosted<T>>());
    set_attr_records(*made, std::move(records));
    py::object self = py::cast(static_cast<T*>(made.get()), py::return_value_policy::take_ownership);
    Operator& op = *made.release();  // the host object owns it now
    op.uid = uid;
    op.bind_host(self.ptr());
    counter = uid + 1;
    if (setup) setup(self, op);
    return self;
}

// __init__(name, attrs): builds the C++ operator (the trampoline for a host subclass), as
// def_construct tells.
template <class Cls>
void def_constructor(Cls& cls, std::function<void(py::handle, Operator&)> setup = {},
                     int64_t& counter = operator_counter()) {
    using T = typename Cls::type;
    cls.def(py::init(
                [](py::object n, py::object a) -> T* { return hosted<Hosted<T>>(n, std::move(a)); },
                [](py::object n, py::object a) { return hosted<HostHooks<T>>(n, std::move(a)); }),
            py::arg("name"), py::arg("attrs"));
    def_construct(cls, cls.attr("__init__"), std::move(setup), counter);
}

}  // namespace npu::firstgen
