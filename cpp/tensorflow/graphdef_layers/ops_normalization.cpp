// Batch normalisation and the squared difference it is built from.
#include "family_support.hpp"

namespace npu::ops {
namespace {

class OpsFusedBatchNorm : public Operator {
public:
    OpsFusedBatchNorm(const OpArgs& args) : Operator(args) {
        type_ = "FusedBatchNorm";
        cmd_op = "BN";
        input_num_ = 5;
        device_ = "npu";
        is_resident_ = false;
    }
    NPU_PENDING_HOOK(bool, OpsFusedBatchNorm, gen_shape)
    void prepare_content() override { refuse_constant_inputs(*this, "[ERROR] FusedBatchNorm prepare content"); }
    NPU_PENDING_HOOK(void, OpsFusedBatchNorm, write_op_cmd)
    int64_t get_weights_num() override { return 0; }
    NPU_PENDING_HOOK(int64_t, OpsFusedBatchNorm, get_flops)
};

class OpsSquaredDifference : public Operator {
public:
    OpsSquaredDifference(const OpArgs& args) : Operator(args) {
        type_ = "SquaredDifference";
        cmd_op = "SquaredDifference";
        input_num_ = 2;
        device_ = "npu";
        is_resident_ = false;
    }
    NPU_PENDING_HOOK(bool, OpsSquaredDifference, gen_shape)
    void prepare_content() override { refuse_constant_inputs(*this, "[ERROR] SquaredDifference prepare content"); }
    NPU_PENDING_HOOK(void, OpsSquaredDifference, acquire_tmp_size)
    NPU_PENDING_HOOK(void, OpsSquaredDifference, write_op_cmd)
    int64_t get_weights_num() override { return 0; }
    NPU_PENDING_HOOK(int64_t, OpsSquaredDifference, get_flops)
};

}  // namespace

void bind_normalization(py::module_& m) {
    auto bn = op_class<OpsFusedBatchNorm, Operator>(m, "OpsFusedBatchNorm", " batch norm ");
    def_constructor(bn);
    def_hooks(bn, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});

    auto sd = op_class<OpsSquaredDifference, Operator>(m, "OpsSquaredDifference",
                                                       " Returns (x - y)(x - y) element-wise. ");
    def_constructor(sd);
    def_hooks(sd, {"gen_shape", "prepare_content", "acquire_tmp_size", "write_op_cmd", "get_weights_num",
                   "get_flops"});
}

}  // namespace npu::ops
