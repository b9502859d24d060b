// The graph's sources: OpsPlaceholder (an input, fed at run time or given data while
// compiling) and OpsConst (a tensor stored in the model, decoded when it is made).
// Plain C++ (inputs.cpp; bind_ops_inputs.cpp decodes the tensor).
#pragma once

#include "op_protocol.hpp"
#include "operator.hpp"

namespace npu::firstgen {

using OpsBase = Operator;

class OpsPlaceholder : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool is_const_ = false;  // given data while compiling
    // The shape step of every other operator; an input takes its shape from the driver.
    bool gen_shape() override { return shape_.has_value(); }
    void prepare_content() override;
    bool is_in_type() override { return !is_const_; }
    void calc_prepared_addr() override;
    void calc_common_addr(bool need_append) override;
    // gen_shape(shape, data): the input's shape, and its data when fed while compiling.
    bool feed_input(const ir::Shape& shape, const std::optional<ir::Bulk>& data) override;
    void calc_const_common_addr();
};

class OpsConst : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void prepare_content() override { is_content_prepared_ = true; }
    void calc_common_addr(bool) override { calc_prepared_addr(); }
    // The tensor's TensorFlow type (ir::tensor::DataType; -1 until the node's "value" is
    // decoded, as the operator is made): the value holds integers as doubles, so a reader
    // that needs integers asks the type.
    int64_t dtype_ = -1;
};

}  // namespace npu::firstgen
