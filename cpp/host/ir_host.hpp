// The IR operator (ir/operator.hpp) behind a host object. Host edge, header-only.
//
// The reference tracker module registers ir::Operator with the host; every front end's
// operator class derives from it there, so any module takes the IR operator behind a
// host object through pybind11's shared type registry, without linking the front end.
#pragma once

#include <string>
#include <vector>

#include "host/casts_host.hpp"
#include "host/python_host.hpp"
#include "ir/operator.hpp"

// A front end whose operators reach the IR operator through pointer adjustments registers
// their casts (register_host_cast<ir::Operator, T>), so loads of the IR operator take them.
template <>
class pybind11::detail::type_caster<npu::ir::Operator> : public npu::RegisteredCaster<npu::ir::Operator> {};

namespace npu {

namespace instr::traffic {
struct Traffic;
}

// The C++ operator of class T behind `obj`, or null when `obj` is none or of another class.
template <class T>
T* host_cast(py::handle obj) {
    if (!obj || obj.is_none()) return nullptr;
    py::detail::make_caster<T> caster;
    if (!caster.load(obj, false)) return nullptr;
    return &py::detail::cast_op<T&>(caster);
}

// The IR operator behind `obj`, or null when `obj` is none or no operator.
inline ir::Operator* ir_operator_of(py::handle obj) { return host_cast<ir::Operator>(obj); }

// The IR operator behind `obj`; a TypeError naming the object when it is none.
inline ir::Operator& ir_operator(py::handle obj) {
    if (ir::Operator* op = ir_operator_of(obj)) return *op;
    fail_type("an operator is expected, not '" + type_name(obj) + "'");
}

// The host object of an IR operator that a host object stands for.
inline py::object host_of(const ir::Operator& op) {
    if (!op.host_object()) fail("[BUG] operator " + op.name_ + " has no host object");
    return py::reinterpret_borrow<py::object>(static_cast<PyObject*>(op.host_object()));
}

// An IR operator that a host object stands for: the base of every front end's operator
// class, and what the host builds with `Operator(name)`. Its host object owns it, and a
// link to it keeps that object alive.
class HostOperator : public ir::Operator {
public:
    using ir::Operator::Operator;
    // The host object (set once the host constructor ran).
    py::object host() const { return host_of(*this); }
    PyObject* host_ptr() const { return static_cast<PyObject*>(host_); }
    void bind_host(PyObject* self) { host_ = self; }  // borrowed: the host object owns this one
    // The live view of the request record while one lives (borrowed: the view holds the
    // operator and forgets itself here as it goes; request_record_host.hpp).
    void* request_view_ = nullptr;
    void retain() override { Py_INCREF(host().ptr()); }
    void release() override { Py_DECREF(host_ptr()); }

    // ---- the host objects a front end shares by identity, as every later stage reads them.
    // Each front end keeps them in members of its own and answers here; an operator that
    // keeps none answers None (a plain IR operator keeps none of them).
    virtual py::object value() { return py::none(); }       // along the alias targets, as the host reads it
    virtual py::object hard_value() { return py::none(); }  // its hardware form, likewise
    virtual py::object ro_hard_value_field() { return py::none(); }
    virtual py::object act_table_field() { return py::none(); }
    virtual py::object attrs_field() { return py::none(); }      // the node's attribute map
    virtual void set_attrs_field(py::object) { fail_attribute("[BUG] " + name_ + " keeps no attribute map"); }
    // The names of the input tensors, parallel to the input links (the PyTorch operators').
    virtual py::object input_names_field() { return py::none(); }
    virtual void set_input_names_field(py::object) { fail_attribute("[BUG] " + name_ + " keeps no input names"); }
    // Lets go of the values a weight had before its layout, which only the compile's steps
    // read (a front end that keeps none has nothing to do).
    virtual void drop_unlaid_values() {}
    // Lets go of the hardware form once the image's bytes hold it, for a compile whose host
    // reads nothing of the operators after (a front end that keeps none has nothing to do).
    virtual void drop_hard_value() {}
    virtual py::object inner_ops_field() { return py::none(); }  // what a fusion pattern absorbed
    virtual void set_inner_ops_field(py::object) {
        fail_attribute("[BUG] " + name_ + " keeps no list of absorbed operators");
    }
    // The bytes per space its lowered commands move; none when it keeps no such count.
    virtual const instr::traffic::Traffic* command_traffic() const { return nullptr; }
    // The MCU structure: a pair of its bytes ('' for none) and its MCU type name.
    virtual py::object acquire_mcu_struct_content() { return py::make_tuple(py::str(""), py::str("")); }
    // The IR's form of it: exactly two values, as the host unpacks them; bytes, or any
    // other content that converts to bytes when it is not empty; a type name (a str)
    // wherever there is content.
    McuStructure mcu_structure() override {
        py::tuple pair = py::tuple(acquire_mcu_struct_content());
        if (pair.size() != 2)
            fail_value("acquire_mcu_struct_content of " + name_ + " must give 2 values, not " + std::to_string(pair.size()));
        py::object content = pair[0];
        McuStructure out;
        if (PyBytes_Check(content.ptr())) {
            out.content = content.cast<std::string>();
        } else {
            const int full = PyObject_IsTrue(content.ptr());
            if (full < 0) throw py::error_already_set();
            if (full) out.content = py::bytes(content).cast<std::string>();
        }
        if (out.content.empty()) return out;
        py::object type = pair[1];
        if (!PyUnicode_Check(type.ptr()))
            fail_type("the MCU type of " + name_ + " must be a str, not '" + type_name(type) + "'");
        out.type = type.cast<std::string>();
        return out;
    }
};

// Shows the host object of a linked operator to the host's cycle collector (an operator
// built in C++ alone has none); a traverse hook's step.
inline int visit_host(const ir::Operator* op, visitproc visit, void* arg) {
    return op && op->host_object() ? visit(static_cast<PyObject*>(op->host_object()), arg) : 0;
}
inline int visit_hosts(const std::vector<ir::OpRef>& links, visitproc visit, void* arg) {
    for (const ir::OpRef& link : links)
        if (int r = visit_host(link.get(), visit, arg)) return r;
    return 0;
}

// The host operator behind an IR operator that a host object stands for (every front end's
// operator is one); a TypeError for an operator built in C++ alone.
inline HostOperator& host_operator(ir::Operator& op) {
    // HostOperator is the one class that answers a host object (its override is final):
    // an operator that has one is a HostOperator without a search of the class tree, which
    // compares class names across modules. One whose host constructor has not run yet is
    // searched.
    if (op.host_object()) return static_cast<HostOperator&>(op);
    if (auto* host_op = dynamic_cast<HostOperator*>(&op)) return *host_op;
    fail_type("an operator with a host object is expected: " + op.name_);
}
inline HostOperator& host_operator(py::handle obj) { return host_operator(ir_operator(obj)); }

// The reference mode of a host RefMode member or number.
inline ir::RefMode ref_mode_of(py::handle member) {
    py::object number = py::hasattr(member, "value") ? member.attr("value") : py::reinterpret_borrow<py::object>(member);
    const int64_t v = to_int(number, "ref_mode");
    if (v < 0 || v > 3) fail_value("ref_mode " + std::to_string(v) + " is no RefMode");
    return static_cast<ir::RefMode>(v);
}

}  // namespace npu
