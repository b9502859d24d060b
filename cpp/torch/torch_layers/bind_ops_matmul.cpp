// The matrix-multiply operators: MatMulBase with the steps MatMul and MatMulBiasAdd share
// (has_biasadd: the bias is input 2). Shapes are plain C++ (matmul_hooks.hpp); a product of
// known operands is PyTorch's own matmul at compile time.
#include "bind_eltwise_ops.hpp"
#include "bind_op_class.hpp"
#include "bind_ops.hpp"
#include "host/request_record_host.hpp"
#include "matmul_hooks.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kMatMulBase[] = "MatMulBase";
constexpr char kMatMul[] = "MatMul";
constexpr char kMatMulBiasAdd[] = "MatMulBiasAdd";

class MatMulBase : public BaseOp<Operation, ACQUIRE_TMP_SIZE|WRITE_OP_CMD, kMatMulBase, NO_LAYOUT> {
public:
    using BaseOp::BaseOp;

    // A constant second operand, laid out while compiling (false: computed at run time).
    bool frozen_weight = true;

    void matmul_gen_shape(bool has_biasadd) { matmul::matmul_gen_shape(*this, has_biasadd); }
    // With every operand known: torch.matmul of the operands (plus the bias), flat.
    void matmul_prepare_content(bool has_biasadd) {
        eltwise_host::fold_when_known(*this, [has_biasadd](const std::vector<py::object>& t) {
            py::object out = import("torch").attr("matmul")(t[0], t[1]);
            return has_biasadd ? import("torch").attr("add")(out, t[2]) : out;
        });
    }
};

template <const char* Name, bool Bias>
class MatMulOp : public CommonOp<MatMulBase, GEN_SHAPE|PREPARE_CONTENT|UPDATE_WEIGHTS, Name, FORBIDDEN> {
public:
    using Base = CommonOp<MatMulBase, GEN_SHAPE|PREPARE_CONTENT|UPDATE_WEIGHTS, Name, FORBIDDEN>;
    using Base::Base;
    bool gen_shape() override {
        this->matmul_gen_shape(Bias);
        return true;
    }
    void prepare_content() override { this->matmul_prepare_content(Bias); }
};

using MatMul = MatMulOp<kMatMul, false>;
using MatMulBiasAdd = MatMulOp<kMatMulBiasAdd, true>;

}  // namespace

void bind_matmul(py::module_& m) {
    auto cls_MatMulBase = op_class<MatMulBase, Operation>(m, "MatMulBase");
    def_base_constructor(cls_MatMulBase);
    cls_MatMulBase.def("matmul_gen_shape", &MatMulBase::matmul_gen_shape, py::arg("has_biasadd"));
    cls_MatMulBase.def("matmul_prepare_content", &MatMulBase::matmul_prepare_content, py::arg("has_biasadd"));
    def_members(cls_MatMulBase, {{"matmul_update_weights", {"has_biasadd"}}, {"acquire_tmp_size"}, {"write_op_cmd"}});
    cls_MatMulBase.def_readwrite("_frozen_weight", &MatMulBase::frozen_weight);
    def_request_record<host_array_view>(cls_MatMulBase);
    auto cls_MatMul = op_class<MatMul, MatMulBase>(m, "MatMul");
    def_common_constructor(cls_MatMul);
    def_members(cls_MatMul, {{"gen_shape"}, {"prepare_content"}, {"update_weights"}});
    auto cls_MatMulBiasAdd = op_class<MatMulBiasAdd, MatMulBase>(m, "MatMulBiasAdd");
    def_common_constructor(cls_MatMulBiasAdd);
    def_members(cls_MatMulBiasAdd, {{"gen_shape"}, {"prepare_content"}, {"update_weights"}});
}

}  // namespace npu::torch_ops
