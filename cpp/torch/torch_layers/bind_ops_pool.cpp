// The pooling operators.
#include "bind_op_class.hpp"
#include "bind_ops.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kMaxPool2d[] = "MaxPool2d";
constexpr char kAvgPool2d[] = "AvgPool2d";
constexpr char kAdaptiveAvgPool2d[] = "AdaptiveAvgPool2d";

class MaxPool2d : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|WRITE_OP_CMD, kMaxPool2d, LAYOUT_RELATE> {
public:
    using CommonOp::CommonOp;
};

class AvgPool2d : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|WRITE_OP_CMD, kAvgPool2d, LAYOUT_RELATE> {
public:
    using CommonOp::CommonOp;
};

class AdaptiveAvgPool2d : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|ACQUIRE_TMP_SIZE|WRITE_OP_CMD, kAdaptiveAvgPool2d, LAYOUT_RELATE> {
public:
    using CommonOp::CommonOp;
};

}  // namespace

void bind_pooling(py::module_& m) {
    auto cls_MaxPool2d = op_class<MaxPool2d, Operation>(m, "MaxPool2d");
    def_common_constructor(cls_MaxPool2d);
    def_members(cls_MaxPool2d, {{"gen_shape"}, {"prepare_content"}, {"write_op_cmd"}});
    auto cls_AvgPool2d = op_class<AvgPool2d, Operation>(m, "AvgPool2d");
    def_common_constructor(cls_AvgPool2d);
    def_members(cls_AvgPool2d, {{"gen_shape"}, {"prepare_content"}, {"write_op_cmd"}});
    auto cls_AdaptiveAvgPool2d = op_class<AdaptiveAvgPool2d, Operation>(m, "AdaptiveAvgPool2d");
    def_common_constructor(cls_AdaptiveAvgPool2d);
    def_members(cls_AdaptiveAvgPool2d, {{"gen_shape"}, {"prepare_content"}, {"acquire_tmp_size"}, {"write_op_cmd", {}, "A chain of reduce steps: only the first step's input and the last step's output lie in the data area, every intermediate result in the temporary area."}});
}

}  // namespace npu::torch_ops
