// The slicing operators StridedSlice and Slice over their shared base: the slice
// description their shape steps derive (slice_plans.hpp), the compile-time slice of a
// known input, and at run time a view of the data where the slice is one block of it,
// else native slice commands or the MCU command. Plain C++ (slice.cpp; the masks are
// decoded from the node's attributes by bind_ops_slice.cpp).
#pragma once

#include "operator.hpp"
#include "slice_plans.hpp"

namespace npu::firstgen {

using OpsBase = Operator;

class OpsSliceBase : public OpsBase {
public:
    using OpsBase::OpsBase;
    SliceWindow window_;  // the description the shape step left
    bool settled_ = false;  // whether the shape step ran (the host's `_data_op` is then the data input)
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
    // NPU slice commands, or a block of the data's own memory, unless the MCU cuts it.
    bool reads_data_on_npu() override { return !cut_by_mcu(); }

protected:
    // Keeps the description and the output shape and size it gives.
    void settle(SliceWindow window);
    // Whether the MCU cuts the slice (under SPACE_OPTIMIZATION, or with a backward step).
    bool cut_by_mcu();
};

class OpsStridedSlice : public OpsSliceBase {
public:
    using OpsSliceBase::OpsSliceBase;
    SliceMasks masks_;  // decoded from the node's attributes as the operator is made
    bool gen_shape() override;
    void prepare_content() override;
};

class OpsSlice : public OpsSliceBase {
public:
    using OpsSliceBase::OpsSliceBase;
    bool gen_shape() override;
};

}  // namespace npu::firstgen
