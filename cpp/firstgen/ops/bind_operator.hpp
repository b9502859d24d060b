// The first-generation operator at the host edge: the plain operator (operator.hpp) with
// the fields only the host has (the node's attribute map, the extra functions, the
// expansion factory), the host object's lifetime, and the conversions of the host's
// arguments of the hooks.
//
// Host edge. `ops` registers `Operator` as OpsBase, deriving from the IR's host class; every
// operator the host builds is a `Hosted<T>` over its family's class T (or the trampoline
// over it, for a host subclass), which keeps the host part and the host object alive while
// links name it. The first generation's other modules include this header and reach an
// operator's fields through the plain class, after `operator_of(handle)` took the C++
// object from the host object. Every method here is inline or virtual (no key function),
// so no module links another: a hook runs the code of `ops`, which registered the class.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/attr_records_host.hpp"
#include "host/casts_host.hpp"
#include "host/ir_host.hpp"
#include "host/python_host.hpp"
#include "bind_value_fields.hpp"
#include "operator.hpp"

namespace npu::firstgen {

Operator& operator_of(py::handle obj);

// The host's fields of an operator it built. The node's attributes are read in one form, the
// records (`record`): those of the compiler's own map as it stands, or made once from a host
// map (TensorFlow's messages, a caller's plain values) when it is given.
struct HostPart {
    py::object attrs = py::none();  // the node's attribute map as given (`_attrs`)
    // the attributes the readers take, the operator's own (never a view into `attrs`, which
    // the cycle collector may clear)
    std::shared_ptr<const graphdef::AttrMapView> record;
    bool shown_later = false;  // `attrs` is made from the records when the host first reads it
    py::object expand_factory = py::str("");  // `vx_expand_factory`
    py::object extra_func = py::dict();  // `_extra_func`: name to host function
};

// A call of an extra function: its name and its list argument, as the host gave them.
struct ExtraCall {
    py::object func_name, arg;
};

// The host part of an operator the host built; "[BUG] " for one built in C++ alone.
inline HostPart& host_part_of(Operator& op) {
    if (HostPart* part = op.host_part()) return *part;
    fail("[BUG] " + op.name_ + " has no host object");
}

// The node's attributes as the readers take them.
inline const graphdef::AttrMapView& node_attrs(Operator& op) {
    HostPart& part = host_part_of(op);
    if (!part.record) fail("[BUG] " + op.name_ + " holds no attribute records");
    return *part.record;
}

// Gives the operator the attribute map `attrs` (`_attrs`), its records read from it: the
// compiler's own map is read in place, any other made into records once (a host value that
// is no attribute value is a TypeError naming the node and the key; anything that is no map
// holds no attributes).
inline void set_host_attrs(Operator& op, py::object attrs) {
    HostPart& part = host_part_of(op);
    const auto* records = host_cast<graphdef::AttrMapView>(attrs);
    part.record = std::make_shared<const graphdef::AttrMapView>(records ? *records : attr_records_of(attrs, op.name_));
    part.attrs = std::move(attrs);
    part.shown_later = false;
}

// Gives the operator the attribute records `records` (a node's, or the same attributes read
// in other bytes); the host's map of them is made when first read.
inline void set_attr_records(Operator& op, graphdef::AttrMapView records) {
    HostPart& part = host_part_of(op);
    part.record = std::make_shared<const graphdef::AttrMapView>(std::move(records));
    part.attrs = py::none();
    part.shown_later = true;
}

// The node's attribute map as the host reads it (`_attrs`).
inline py::object host_attrs(Operator& op) {
    HostPart& part = host_part_of(op);
    if (part.shown_later) {
        // the module that registers the records' host type
        static const bool registered = (import("npu_compiler.platform.graphdef_rewrite_core"), true);
        (void)registered;
        part.attrs = py::cast(*part.record);
        part.shown_later = false;
    }
    return part.attrs;
}

// Keeps why the constructor could not read a node attribute (the first such failure) for
// the step that reads it, which refuses the operator (`require_read_attrs`): nothing is
// printed.
inline void keep_unread(Operator& op, const std::string& error) {
    if (op.attrs_error_.empty()) op.attrs_error_ = error;
}

// The operator the host builds for the family class T: T with its host part, keeping its
// host object alive while a link names it.
template <class T>
class Hosted : public T {
public:
    using T::T;
    HostPart* host_part() override { return &part_; }
    void retain() override { Py_INCREF(host_of(*this).ptr()); }
    void release() override { Py_DECREF(static_cast<PyObject*>(this->host_object())); }
    // Calls the function of `_extra_func` under the call's name with its list argument.
    void call_own_extra_func(ExtraCall& call) override {
        if (!PyList_Check(call.arg.ptr())) fail("[BUG] do_extra_func type of second argument must be list");
        py::object func = part_.extra_func[call.func_name];
        func(call.arg);
    }

private:
    HostPart part_;
};

template <class F>
void Operator::for_each_host_field(F f) {
    if (HostPart* part = host_part())
        for (py::object* field : {&part->attrs, &part->expand_factory, &part->extra_func}) f(*field);
}

// The host's position ("AFTER" or "BEFORE"); "[BUG] " for anything else.
Position position_of(py::handle position);
// gen_op_id with the host's arguments (an operator or None, a position).
void place_from_host(Operator& op, py::handle relative_op, py::handle position);
Operator* as_operator(py::handle obj);

// The host types of the native records an operator hands out as views of its members
// (the tail cell, the vacancy records), taken once when the module loads.
struct OperatorKinds {
    py::object vacancy_info, vacancy_data, tail_cell;
};
OperatorKinds& operator_kinds();

inline py::list list_field(const py::object& v, const char* what) {
    if (!PyList_Check(v.ptr())) fail_type(std::string(what) + " must be a list, not '" + type_name(v) + "'");
    return py::reinterpret_borrow<py::list>(v);
}
inline py::dict dict_field(const py::object& v, const char* what) {
    if (!PyDict_Check(v.ptr())) fail_type(std::string(what) + " must be a dict, not '" + type_name(v) + "'");
    return py::reinterpret_borrow<py::dict>(v);
}

// The operator name the host gives a constructor: a string.
inline std::string host_operator_name(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) fail_type("operator name must be a string, not '" + type_name(name) + "'");
    return name.cast<std::string>();
}

// The OpsBase subobject of a host operator in one step: every operator class registers its
// cast (OpsBase is a virtual base of the classes under a class with two bases).
template <class T>
void register_operator_cast() {
    register_host_cast<Operator, T>();
    register_host_cast<ir::Operator, T>();
}

}  // namespace npu::firstgen

template <>
class pybind11::detail::type_caster<npu::firstgen::Operator> : public npu::RegisteredCaster<npu::firstgen::Operator> {};

namespace npu::firstgen {

inline Operator* as_operator(py::handle obj) { return host_cast<Operator>(obj); }

inline Operator& operator_of(py::handle obj) {
    if (Operator* op = as_operator(obj)) return *op;
    fail_type("a first-generation operator is expected, not '" + type_name(obj) + "'");
}

// The host object of an operator the host built, or None.
inline py::object host_or_none(const ir::Operator* op) { return op ? host_of(*op) : py::object(py::none()); }

}  // namespace npu::firstgen
