// Flatten: a view of its input as one dimension per batch.
#include "bind_op_class.hpp"
#include "bind_ops.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kFlatten[] = "Flatten";

class Flatten : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|SET_REF_INFO, kFlatten, FORBIDDEN> {
public:
    using CommonOp::CommonOp;
};

}  // namespace

void bind_flatten(py::module_& m) {
    auto cls_Flatten = op_class<Flatten, Operation>(m, "Flatten");
    def_common_constructor(cls_Flatten);
    def_members(cls_Flatten, {{"gen_shape"}, {"prepare_content"}, {"set_ref_info"}});
}

}  // namespace npu::torch_ops
