// The matrix-multiply operators: MatMulBase with the steps MatMul and MatMulBiasAdd share,
// and Linear (a fully connected layer with an optional bias).
#include "bind_op_class.hpp"
#include "bind_ops.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kMatMulBase[] = "MatMulBase";
constexpr char kMatMul[] = "MatMul";
constexpr char kMatMulBiasAdd[] = "MatMulBiasAdd";

class MatMulBase : public BaseOp<Operation, ACQUIRE_TMP_SIZE|WRITE_OP_CMD, kMatMulBase, NO_LAYOUT> {
public:
    using BaseOp::BaseOp;
};

class MatMul : public CommonOp<MatMulBase, GEN_SHAPE|PREPARE_CONTENT|UPDATE_WEIGHTS, kMatMul, FORBIDDEN> {
public:
    using CommonOp::CommonOp;
};

class MatMulBiasAdd : public CommonOp<MatMulBase, GEN_SHAPE|PREPARE_CONTENT|UPDATE_WEIGHTS, kMatMulBiasAdd, FORBIDDEN> {
public:
    using CommonOp::CommonOp;
};

}  // namespace

void bind_matmul(py::module_& m) {
    auto cls_MatMulBase = op_class<MatMulBase, Operation>(m, "MatMulBase");
    def_base_constructor(cls_MatMulBase);
    def_members(cls_MatMulBase, {{"matmul_gen_shape", {"has_biasadd"}}, {"matmul_prepare_content", {"has_biasadd"}}, {"matmul_update_weights", {"has_biasadd"}}, {"acquire_tmp_size"}, {"write_op_cmd"}});
    auto cls_MatMul = op_class<MatMul, MatMulBase>(m, "MatMul");
    def_common_constructor(cls_MatMul);
    def_members(cls_MatMul, {{"gen_shape"}, {"prepare_content"}, {"update_weights"}});
    auto cls_MatMulBiasAdd = op_class<MatMulBiasAdd, MatMulBase>(m, "MatMulBiasAdd");
    def_common_constructor(cls_MatMulBiasAdd);
    def_members(cls_MatMulBiasAdd, {{"gen_shape"}, {"prepare_content"}, {"update_weights"}});
}

}  // namespace npu::torch_ops
