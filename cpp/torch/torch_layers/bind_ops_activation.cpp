// The activation operators.
#include "bind_op_class.hpp"
#include "bind_ops.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kRelu[] = "Relu";
constexpr char kRelu6[] = "Relu6";
constexpr char kPRelu[] = "PRelu";
constexpr char kSelu[] = "Selu";
constexpr char kSilu[] = "Silu";
constexpr char kHardTanh[] = "HardTanh";
constexpr char kSigmoid[] = "Sigmoid";
constexpr char kTanh[] = "Tanh";

class Relu : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|WRITE_OP_CMD, kRelu, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;
};

class Relu6 : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|WRITE_OP_CMD, kRelu6, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;
};

class PRelu : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|UPDATE_WEIGHTS|WRITE_OP_CMD, kPRelu, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;
};

class Selu : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|WRITE_OP_CMD, kSelu, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;
};

class Silu : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|ACQUIRE_TMP_SIZE|WRITE_OP_CMD, kSilu, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;
};

class HardTanh : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|WRITE_OP_CMD, kHardTanh, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;
};

class Sigmoid : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|WRITE_OP_CMD, kSigmoid, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;
};

class Tanh : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|WRITE_OP_CMD, kTanh, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;
};

}  // namespace

void bind_activations(py::module_& m) {
    auto cls_Relu = op_class<Relu, Operation>(m, "Relu");
    def_common_constructor(cls_Relu);
    def_members(cls_Relu, {{"gen_shape"}, {"prepare_content"}, {"write_op_cmd"}});
    auto cls_Relu6 = op_class<Relu6, Operation>(m, "Relu6");
    def_common_constructor(cls_Relu6);
    def_members(cls_Relu6, {{"gen_shape"}, {"prepare_content"}, {"write_op_cmd"}});
    auto cls_PRelu = op_class<PRelu, Operation>(m, "PRelu");
    def_common_constructor(cls_PRelu);
    def_members(cls_PRelu, {{"inference_attrs", {"input_tensor", "output_tensor"}}, {"gen_shape"}, {"prepare_content"}, {"update_weights", {}, "Broadcasts the slope (attrs 'alpha', of shape 1 or C) to the second operand of the PRelu activation command; the data must be held in the NS format."}, {"write_op_cmd"}});
    auto cls_Selu = op_class<Selu, Operation>(m, "Selu");
    def_common_constructor(cls_Selu);
    def_members(cls_Selu, {{"gen_shape"}, {"prepare_content"}, {"write_op_cmd"}});
    auto cls_Silu = op_class<Silu, Operation>(m, "Silu");
    def_common_constructor(cls_Silu);
    def_members(cls_Silu, {{"gen_shape"}, {"prepare_content"}, {"acquire_tmp_size"}, {"write_op_cmd"}});
    auto cls_HardTanh = op_class<HardTanh, Operation>(m, "HardTanh");
    def_common_constructor(cls_HardTanh);
    def_members(cls_HardTanh, {{"gen_shape"}, {"prepare_content"}, {"write_op_cmd"}});
    auto cls_Sigmoid = op_class<Sigmoid, Operation>(m, "Sigmoid");
    def_common_constructor(cls_Sigmoid);
    def_members(cls_Sigmoid, {{"gen_shape"}, {"prepare_content"}, {"write_op_cmd"}});
    auto cls_Tanh = op_class<Tanh, Operation>(m, "Tanh");
    def_common_constructor(cls_Tanh);
    def_members(cls_Tanh, {{"gen_shape"}, {"prepare_content"}, {"write_op_cmd"}});
}

}  // namespace npu::torch_ops
