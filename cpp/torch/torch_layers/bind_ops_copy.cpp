// The copy operators: a plain copy, and a copy into float32.
#include "bind_op_class.hpp"
#include "bind_ops.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kCopy[] = "Copy";
constexpr char kFp16ToFp32[] = "Fp16ToFp32";

class Copy : public CommonOp<Operation, GEN_SHAPE|WRITE_OP_CMD, kCopy, SPEC_FORBIDDEN> {
public:
    using CommonOp::CommonOp;
};

class Fp16ToFp32 : public CommonOp<Operation, GEN_SHAPE|WRITE_OP_CMD, kFp16ToFp32, SPEC_FORBIDDEN> {
public:
    using CommonOp::CommonOp;
};

}  // namespace

void bind_copies(py::module_& m) {
    auto cls_Copy = op_class<Copy, Operation>(m, "Copy");
    def_common_constructor(cls_Copy);
    def_members(cls_Copy, {{"gen_shape"}, {"write_op_cmd"}});
    auto cls_Fp16ToFp32 = op_class<Fp16ToFp32, Operation>(m, "Fp16ToFp32");
    def_common_constructor(cls_Fp16ToFp32);
    def_members(cls_Fp16ToFp32, {{"gen_shape"}, {"write_op_cmd"}});
}

}  // namespace npu::torch_ops
