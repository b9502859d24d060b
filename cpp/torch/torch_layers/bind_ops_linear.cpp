// Linear: a fully connected layer with an optional bias (has_biasadd, input 2). Shape,
// weights and command are plain C++ (matmul_hooks.hpp) over the lowering's matrix multiply
// (the weight [out, in], "OI"); a layer of known inputs is PyTorch's own linear at compile
// time.
#include "bind_eltwise_ops.hpp"
#include "bind_op_class.hpp"
#include "bind_ops.hpp"
#include "host/request_record_host.hpp"
#include "lowering/bind_weights.hpp"
#include "matmul_hooks.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kLinear[] = "Linear";

class Linear : public BiasOp<GEN_SHAPE|PREPARE_CONTENT|UPDATE_WEIGHTS|WRITE_OP_CMD, kLinear, FORBIDDEN> {
public:
    using BiasOp::BiasOp;

    bool gen_shape() override {
        matmul::linear_gen_shape(*this);
        return true;
    }
    // With every input known: data x weight^T + bias (zeros without one), flat.
    void prepare_content() override {
        const bool bias = has_biasadd;
        if (bias) input_at(*this, 2);  // the bias the flag promises, refused by name when absent
        eltwise_host::fold_when_known(*this, [bias](const std::vector<py::object>& t) {
            return eltwise_host::functional("linear")(t[0], t[1], bias ? t[2] : py::object(py::none()));
        });
    }
    void update_weights() override {
        matmul::update_weights(*this, matmul::Form::Linear, has_biasadd, true, lower::host_value_weights(), request_record);
    }
    void write_op_cmd() override {
        matmul::write_op_cmd(*this, matmul::Form::Linear, has_biasadd, true, lower::host_value_weights(), request_record);
    }
};

}  // namespace

void bind_linear(py::module_& m) {
    auto cls_Linear = op_class<Linear, Operation>(m, "Linear");
    def_bias_constructor(cls_Linear);
    def_members(cls_Linear, {{"gen_shape"}, {"prepare_content"}, {"update_weights"}, {"write_op_cmd"}});
    def_flag(cls_Linear, "has_biasadd", &Linear::has_biasadd);
    def_request_record<host_array_view>(cls_Linear);
    def_compression(cls_Linear, "_weights_compress_info");
}

}  // namespace npu::torch_ops
