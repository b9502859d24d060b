// Batch normalisation: the node as converted (TempBatchNorm), which a fold replaces by
// FusedBatchNorm or folds into a convolution.
#include "bind_op_class.hpp"
#include "bind_ops.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kTempBatchNorm[] = "TempBatchNorm";
constexpr char kFusedBatchNorm[] = "FusedBatchNorm";

class TempBatchNorm : public CommonOp<Operation, 0, kTempBatchNorm, NO_LAYOUT> {
public:
    using CommonOp::CommonOp;
};

class FusedBatchNorm : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|WRITE_OP_CMD, kFusedBatchNorm, LAYOUT_RELATE> {
public:
    using CommonOp::CommonOp;
};

}  // namespace

void bind_batch_norm(py::module_& m) {
    auto cls_TempBatchNorm = op_class<TempBatchNorm, Operation>(m, "TempBatchNorm", "       NPU TempBatchNorm 用于BN融合至卷积以及转换为FusedBatchNorm时使用     ");
    def_common_constructor(cls_TempBatchNorm);
    auto cls_FusedBatchNorm = op_class<FusedBatchNorm, Operation>(m, "FusedBatchNorm");
    def_common_constructor(cls_FusedBatchNorm);
    def_members(cls_FusedBatchNorm, {{"get_reverse_transpose_dim", {"input_tensor", "output_tensor"}}, {"gen_shape"}, {"prepare_content"}, {"write_op_cmd"}});
}

}  // namespace npu::torch_ops
