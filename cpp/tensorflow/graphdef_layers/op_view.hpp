// An operator as the modules after the operator model read it: the compiler's own operators
// through their C++ members, any other object the host hands over (an operator of another
// operator module, a stand-in) through the members it answers. Host edge, header-only.
#pragma once

#include <string>

#include "common/pyhost.hpp"
#include "tensorflow/graphdef_layers/operator.hpp"

namespace npu::ops {

class OpView {
public:
    explicit OpView(py::handle h) : h_(h), op_(as_operator(h)) {}
    py::handle host() const { return h_; }
    // The typed operator, or none for another object.
    Operator* typed() const { return op_; }

    std::string name() const { return op_ ? op_->name_ : str_of(h_.attr("name")); }
    py::object name_object() const { return op_ ? py::object(py::str(op_->name_)) : py::object(h_.attr("name")); }
    std::string type() const { return op_ ? op_->type_ : str_of(h_.attr("type")); }
    int64_t uid() const { return op_ ? op_->uid : to_int(h_.attr("uid"), "uid"); }
    py::object uid_object() const { return op_ ? py::int_(op_->uid) : py::object(h_.attr("uid")); }
    std::string format() const { return op_ ? op_->format : str_of(h_.attr("format")); }
    py::object bits_object() const { return op_ ? py::int_(op_->bits) : py::object(h_.attr("bits")); }
    int64_t bits() const { return op_ ? op_->bits : to_int(h_.attr("bits"), "bits"); }
    py::object value() const { return op_ ? op_->value() : py::object(h_.attr("value")); }
    py::object inner_ops() const { return op_ ? op_->inner_ops : py::object(h_.attr("inner_ops")); }
    py::list inputs() const { return op_ ? op_->input_list() : py::list(h_.attr("input_ops")); }

private:
    py::handle h_;
    Operator* op_;
};

}  // namespace npu::ops
