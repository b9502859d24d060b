// Linear: a fully connected layer with an optional bias.
#include "bind_op_class.hpp"
#include "bind_ops.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kLinear[] = "Linear";

class Linear : public BiasOp<GEN_SHAPE|PREPARE_CONTENT|UPDATE_WEIGHTS|WRITE_OP_CMD, kLinear, FORBIDDEN> {
public:
    using BiasOp::BiasOp;
};

}  // namespace

void bind_linear(py::module_& m) {
    auto cls_Linear = op_class<Linear, Operation>(m, "Linear");
    def_bias_constructor(cls_Linear);
    def_members(cls_Linear, {{"gen_shape"}, {"prepare_content"}, {"update_weights"}, {"write_op_cmd"}});
    cls_Linear.def_readwrite("has_biasadd", &Linear::has_biasadd);
}

}  // namespace npu::torch_ops
