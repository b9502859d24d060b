// An operator as the stages after the front ends read it (host edge, header-only): an IR
// operator (any front end's) through its C++ fields, its links and the host operator's
// accessors of the host objects it shares (value, absorbed operators). Anything that is
// no operator is refused with a TypeError where the view is made.
#pragma once

#include <string>

#include "host/ir_host.hpp"
#include "host/operator_list_host.hpp"
#include "host/python_host.hpp"

namespace npu {

class OpView {
public:
    explicit OpView(py::handle h) : h_(h), op_(&host_operator(h)) {}
    py::handle host() const { return h_; }
    const ir::Operator& typed() const { return *op_; }

    const std::string& name() const { return op_->name_; }
    py::object name_object() const { return py::str(op_->name_); }
    const std::string& type() const { return op_->type_; }
    int64_t uid() const { return op_->uid; }
    py::object uid_object() const { return py::int_(op_->uid); }
    const std::string& format() const { return op_->format; }
    py::object bits_object() const { return py::int_(op_->bits); }
    int64_t bits() const { return op_->bits; }
    py::object value() const { return op_->value(); }
    py::object inner_ops() const { return op_->inner_ops_field(); }
    py::list inputs() const { return host_list_of(op_->input_operators()); }

private:
    py::handle h_;
    HostOperator* op_;
};

}  // namespace npu
