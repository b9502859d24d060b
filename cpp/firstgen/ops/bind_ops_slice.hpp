// The slicing operators StridedSlice and Slice over their shared base: the slice
// description their shape steps derive (slice_plans.hpp), the compile-time slice of a
// known input, and at run time a view of the data where the slice is one block of it,
// else native slice commands or the MCU command. Host edge.
#pragma once

#include "bind_operator.hpp"
#include "slice_plans.hpp"

namespace npu::firstgen {

using OpsBase = Operator;

class OpsSliceBase : public OpsBase {
public:
    using OpsBase::OpsBase;
    SliceWindow window_;  // the description the shape step left
    py::object data_op_ = py::list();  // the data input once the shape step ran, else an empty list
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;

protected:
    // Keeps the description and the output shape and size it gives.
    void settle(SliceWindow window, Operator& data);
};

class OpsStridedSlice : public OpsSliceBase {
public:
    using OpsSliceBase::OpsSliceBase;
    SliceMasks masks_;
    void parse_attrs();
    bool gen_shape() override;
    void prepare_content() override;
};

class OpsSlice : public OpsSliceBase {
public:
    using OpsSliceBase::OpsSliceBase;
    bool gen_shape() override;
};

void set_slice_fields(Operator& op);

}  // namespace npu::firstgen
