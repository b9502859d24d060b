// The matrix-multiply operators: MatMulBase with the steps MatMul and MatMulBiasAdd share
// (has_biasadd: the bias is input 2). Shapes, weights and commands are plain C++
// (matmul_hooks.hpp) over the lowering's matrix multiply; a product of known operands is
// PyTorch's own matmul at compile time.
#include "bind_eltwise_ops.hpp"
#include "bind_op_class.hpp"
#include "bind_ops.hpp"
#include "host/request_record_host.hpp"
#include "lowering/bind_weights.hpp"
#include "matmul_hooks.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kMatMulBase[] = "MatMulBase";
constexpr char kMatMul[] = "MatMul";
constexpr char kMatMulBiasAdd[] = "MatMulBiasAdd";

class MatMulBase : public BaseOp<Operation, ACQUIRE_TMP_SIZE|WRITE_OP_CMD, kMatMulBase, NO_LAYOUT> {
public:
    using BaseOp::BaseOp;

    void acquire_tmp_size() override { matmul::acquire_tmp_size(*this, frozen_weight); }
    void write_op_cmd() override {
        matmul::write_op_cmd(*this, matmul::Form::MatMul, has_bias(), frozen_weight, lower::host_value_weights(),
                             request_record);
    }
    // The second operand decides the form; a constant is laid out (with the bias row).
    void matmul_update_weights(bool has_biasadd) {
        frozen_weight = matmul::frozen_second_operand(input(1));
        matmul::update_weights(*this, matmul::Form::MatMul, has_biasadd, frozen_weight, lower::host_value_weights(),
                               request_record);
    }

    // A constant second operand, laid out while compiling (false: computed at run time).
    bool frozen_weight = true;

    void matmul_gen_shape(bool has_biasadd) { matmul::matmul_gen_shape(*this, has_biasadd); }
    // With every operand known: torch.matmul of the operands (plus the bias), flat.
    void matmul_prepare_content(bool has_biasadd) {
        if (has_biasadd) input_at(*this, 2);  // the bias the flag promises, refused by name when absent
        eltwise_host::fold_when_known(*this, [has_biasadd](const std::vector<py::object>& t) {
            py::object out = import("torch").attr("matmul")(t[0], t[1]);
            return has_biasadd ? import("torch").attr("add")(out, t[2]) : out;
        });
    }

private:
    bool has_bias() const { return type_ == kMatMulBiasAdd; }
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
    void update_weights() override { this->matmul_update_weights(Bias); }
};

using MatMul = MatMulOp<kMatMul, false>;
using MatMulBiasAdd = MatMulOp<kMatMulBiasAdd, true>;

}  // namespace

void bind_matmul(py::module_& m) {
    auto cls_MatMulBase = op_class<MatMulBase, Operation>(m, "MatMulBase");
    def_base_constructor(cls_MatMulBase);
    cls_MatMulBase.def("matmul_gen_shape", &MatMulBase::matmul_gen_shape, py::arg("has_biasadd"));
    cls_MatMulBase.def("matmul_prepare_content", &MatMulBase::matmul_prepare_content, py::arg("has_biasadd"));
    cls_MatMulBase.def("matmul_update_weights", &MatMulBase::matmul_update_weights, py::arg("has_biasadd"));
    def_members(cls_MatMulBase, {{"acquire_tmp_size"}, {"write_op_cmd"}});
    def_flag(cls_MatMulBase, "_frozen_weight", &MatMulBase::frozen_weight);
    def_request_record<host_array_view>(cls_MatMulBase);
    auto cls_MatMul = op_class<MatMul, MatMulBase>(m, "MatMul");
    def_common_constructor(cls_MatMul);
    def_members(cls_MatMul, {{"gen_shape"}, {"prepare_content"}, {"update_weights"}});
    auto cls_MatMulBiasAdd = op_class<MatMulBiasAdd, MatMulBase>(m, "MatMulBiasAdd");
    def_common_constructor(cls_MatMulBiasAdd);
    def_members(cls_MatMulBiasAdd, {{"gen_shape"}, {"prepare_content"}, {"update_weights"}});
}

}  // namespace npu::torch_ops
