// The data-rearranging operators: Transpose (a view where it moves only axes of extent 1,
// chunk copies for one exchange of two axis blocks, else the MCU), Tile (vector copies
// along its one tiled axis, or a view when it tiles none), ReverseV2 (the MCU), Gather and
// GatherV2 (a vector copy per known index, else the MCU), and SpaceToBatchND and
// BatchToSpaceND, which carry shapes for the dilated convolution they frame and compute
// nothing. Compile-time values are TensorFlow's or numpy's. Plain C++ (rearrange.cpp).
#pragma once

#include "operator.hpp"

namespace npu::firstgen {

using OpsBase = Operator;

class OpsTranspose : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
    // Chunk copies, or a view of the data's memory, unless the MCU permutes it.
    bool reads_data_on_npu() override;
};

class OpsTile : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
};

class OpsReverseV2 : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
};

class OpsGatherBase : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
    int64_t batch_dims_ = 0;  // the node's "batch_dims" (0 where it has none, as a Gather)
};

class OpsGather : public OpsGatherBase {
public:
    using OpsGatherBase::OpsGatherBase;
};

class OpsGatherV2 : public OpsGatherBase {
public:
    using OpsGatherBase::OpsGatherBase;
};

// Shapes only: both refuse to be computed.
class OpsSpaceBatch : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
};

class OpsSpaceToBatchND : public OpsSpaceBatch {
public:
    using OpsSpaceBatch::OpsSpaceBatch;
};

class OpsBatchToSpaceND : public OpsSpaceBatch {
public:
    using OpsSpaceBatch::OpsSpaceBatch;
};

}  // namespace npu::firstgen
