// The GRU operator and SubGru, the view of one of its outputs.
#include "bind_op_class.hpp"
#include "bind_ops.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kSubGru[] = "SubGru";
constexpr char kGru[] = "Gru";

class SubGru : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|SET_REF_INFO, kSubGru, FORBIDDEN> {
public:
    using CommonOp::CommonOp;
};

class Gru : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|ACQUIRE_TMP_SIZE|UPDATE_WEIGHTS|WRITE_OP_CMD, kGru, FORBIDDEN> {
public:
    using CommonOp::CommonOp;
};

}  // namespace

void bind_gru(py::module_& m) {
    auto cls_SubGru = op_class<SubGru, Operation>(m, "SubGru");
    def_common_constructor(cls_SubGru);
    def_members(cls_SubGru, {{"gen_shape"}, {"prepare_content"}, {"set_ref_info"}});
    auto cls_Gru = op_class<Gru, Operation>(m, "Gru");
    def_common_constructor(cls_Gru);
    def_members(cls_Gru, {{"gen_shape"}, {"prepare_content"}, {"acquire_tmp_size"}, {"update_weights", {}, "Inputs in order: the data, the initial hidden state, then for each layer k weight_ih_k, weight_hh_k, bias_ih_k and bias_hh_k."}, {"write_op_cmd", {}, "One time step of one layer, repeated for every step and layer: ih_mm and hh_mm (the three input and the three hidden projections with bias), add_r and sigmoid_r give r_t, add_z and sigmoid_z give z_t, mul_n, add_n and tanh_n give n_t = tanh(W_in x_t + b_in + r_t * (W_hn h + b_hn)), rsub_z gives 1 - z_t, mul_nrz, mul_hz and add_o give h_t = (1 - z_t) * n_t + z_t * h."}});
}

}  // namespace npu::torch_ops
