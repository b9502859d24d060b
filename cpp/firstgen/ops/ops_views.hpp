// The views ExpandDims, Squeeze and Reshape: their output is their data input's memory
// under a new shape, with a compile-time value where the input has one. Plain C++ (views.cpp;
// bind_ops_views.cpp decodes Squeeze's dimensions).
#pragma once

#include "ops_aliases.hpp"
#include "view_shapes.hpp"

namespace npu::firstgen {

// The frame every view shares: the shape and alias step, the value step, the address
// record taken over from the data input.
class OpsView : public OpsRefBase {
public:
    using OpsRefBase::OpsRefBase;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_prepared_addr() override { calc_common_addr(false); }
    void calc_common_addr(bool) override { take_over_output_region(*this); }

protected:
    // Checks the inputs (before anything changes) and gives the output shape.
    virtual Dims view_shape(const Dims& input_shape) = 0;
    // The view's value from its data input's.
    virtual ir::ValueSlot view_value(const ir::ValueSlot& input_value);
};

class OpsExpandDims : public OpsView {
public:
    using OpsView::OpsView;

protected:
    Dims view_shape(const Dims& input_shape) override;
    ir::ValueSlot view_value(const ir::ValueSlot& input_value) override { return input_value; }
};

class OpsSqueeze : public OpsView {
public:
    using OpsView::OpsView;
    Dims squeeze_dims_;  // the dimensions to remove; none listed: every dimension of size 1

protected:
    Dims view_shape(const Dims& input_shape) override;
};

class OpsReshape : public OpsView {
public:
    using OpsView::OpsView;

protected:
    Dims view_shape(const Dims& input_shape) override;
};

// The size an operator shows its readers: a view answers its data input's.
int64_t public_size(Operator& op);

}  // namespace npu::firstgen
