// The reductions Sum, Mean, Max, Min, All and Any over axes known while compiling, and Prod,
// computed while compiling only: the shape over the axes, numpy's value of a known input,
// and at run time the chain of native block reductions (reduce_plans.hpp, reduce_writes.hpp).
// The hooks are reduce.cpp's; the node's keep_dims is decoded and the host members bound in
// bind_ops_reduce.cpp.
#pragma once

#include <optional>

#include "operator.hpp"

namespace npu::firstgen {

using OpsBase = Operator;

class OpsReduce : public OpsBase {
public:
    using OpsBase::OpsBase;
    std::optional<bool> keep_dims_;  // unset until the node's keep_dims is read
    std::optional<bool> div_first_;  // set by the command step: the name is in MEAN_SHRINK_OPS
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
    // A reduction of run-time data is NPU commands, whatever the device its row names.
    bool reads_data_on_npu() override { return true; }
};

#define NPU_REDUCTION(Cls)                \
    class Cls : public OpsReduce {        \
    public:                               \
        using OpsReduce::OpsReduce;       \
    };
NPU_REDUCTION(OpsSum)
NPU_REDUCTION(OpsAll)
NPU_REDUCTION(OpsAny)
NPU_REDUCTION(OpsMean)
NPU_REDUCTION(OpsMax)
NPU_REDUCTION(OpsMin)
#undef NPU_REDUCTION

// A product is computed while compiling only: asked for commands, it refuses.
class OpsProd : public OpsReduce {
public:
    using OpsReduce::OpsReduce;
    void calc_common_addr(bool need_append) override;
};

}  // namespace npu::firstgen
