// An operator as the stages after the front ends read it (host edge, header-only): an IR
// operator (any front end's) through its C++ fields, its links and the host operator's
// accessors of the host objects it shares (value, absorbed operators), and any other
// object the host hands over (a stand-in) through the members it answers.
#pragma once

#include <string>

#include "common/ir_host.hpp"
#include "common/operator_list_host.hpp"
#include "common/pyhost.hpp"

namespace npu {

class OpView {
public:
    explicit OpView(py::handle h) : h_(h), op_(ir_operator_of(h)) {}
    py::handle host() const { return h_; }
    // The IR operator, or none for another object.
    ir::Operator* typed() const { return op_; }

    std::string name() const { return op_ ? op_->name_ : str_of(h_.attr("name")); }
    py::object name_object() const { return op_ ? py::object(py::str(op_->name_)) : py::object(h_.attr("name")); }
    std::string type() const { return op_ ? op_->type_ : str_of(h_.attr("type")); }
    int64_t uid() const { return op_ ? op_->uid : to_int(h_.attr("uid"), "uid"); }
    py::object uid_object() const { return op_ ? py::int_(op_->uid) : py::object(h_.attr("uid")); }
    std::string format() const { return op_ ? op_->format : str_of(h_.attr("format")); }
    py::object bits_object() const { return op_ ? py::int_(op_->bits) : py::object(h_.attr("bits")); }
    int64_t bits() const { return op_ ? op_->bits : to_int(h_.attr("bits"), "bits"); }
    py::object value() const { return host_op_ ? host_op_->value() : py::object(h_.attr("value")); }
    py::object inner_ops() const { return host_op_ ? host_op_->inner_ops_field() : py::object(h_.attr("inner_ops")); }
    py::list inputs() const { return op_ ? host_list_of(op_->input_operators()) : py::list(h_.attr("input_ops")); }

private:
    py::handle h_;
    ir::Operator* op_;
    HostOperator* host_op_ = dynamic_cast<HostOperator*>(op_);
};

}  // namespace npu
