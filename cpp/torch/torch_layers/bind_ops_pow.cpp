// Pow, a tensor raised element by element to an exponent known while compiling.
#include "bind_op_class.hpp"
#include "bind_ops.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kPow[] = "Pow";

class Pow : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|WRITE_OP_CMD, kPow, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;
};

}  // namespace

void bind_pow(py::module_& m) {
    auto cls_Pow = op_class<Pow, Operation>(m, "Pow");
    def_common_constructor(cls_Pow);
    def_members(cls_Pow, {{"gen_shape"}, {"prepare_content"}, {"write_op_cmd"}});
}

}  // namespace npu::torch_ops
