// The convolution operators: plain, depthwise and transposed two-dimensional ones and the
// one-dimensional ones, each with an optional bias (has_biasadd, the third input).
#include "bind_op_class.hpp"
#include "bind_ops.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kConv2d[] = "Conv2d";
constexpr char kDepthwiseConv2d[] = "DepthwiseConv2d";
constexpr char kTransposedConv2d[] = "TransposedConv2d";
constexpr char kConv1d[] = "Conv1d";
constexpr char kDepthwiseConv1d[] = "DepthwiseConv1d";

class Conv2d : public BiasOp<GEN_SHAPE|PREPARE_CONTENT|UPDATE_WEIGHTS|WRITE_OP_CMD, kConv2d, LAYOUT_RELATE> {
public:
    using BiasOp::BiasOp;
};

class DepthwiseConv2d : public BiasOp<GEN_SHAPE|PREPARE_CONTENT|UPDATE_WEIGHTS|ACQUIRE_TMP_SIZE|WRITE_OP_CMD, kDepthwiseConv2d, LAYOUT_RELATE> {
public:
    using BiasOp::BiasOp;
};

class TransposedConv2d : public BiasOp<GEN_SHAPE|PREPARE_CONTENT|UPDATE_WEIGHTS|ACQUIRE_TMP_SIZE|WRITE_OP_CMD, kTransposedConv2d, LAYOUT_RELATE> {
public:
    using BiasOp::BiasOp;
};

class Conv1d : public BiasOp<GEN_SHAPE|PREPARE_CONTENT|UPDATE_WEIGHTS|WRITE_OP_CMD, kConv1d, LAYOUT_RELATE> {
public:
    using BiasOp::BiasOp;
};

class DepthwiseConv1d : public BiasOp<ACQUIRE_TMP_SIZE|GEN_SHAPE|PREPARE_CONTENT|UPDATE_WEIGHTS|WRITE_OP_CMD, kDepthwiseConv1d, LAYOUT_RELATE> {
public:
    using BiasOp::BiasOp;
};

}  // namespace

void bind_convolutions(py::module_& m) {
    auto cls_Conv2d = op_class<Conv2d, Operation>(m, "Conv2d", " NPU Conv2d 对标 torch.nn.Conv2d (groups = 1) ");
    def_bias_constructor(cls_Conv2d);
    def_members(cls_Conv2d, {{"gen_shape"}, {"prepare_content"}, {"update_weights"}, {"write_op_cmd"}});
    cls_Conv2d.def_readwrite("has_biasadd", &Conv2d::has_biasadd);
    auto cls_DepthwiseConv2d = op_class<DepthwiseConv2d, Operation>(m, "DepthwiseConv2d", " NPU DepthwiseConv2d 对标 torch.nn.Conv2d (groups = in_channel) ");
    def_bias_constructor(cls_DepthwiseConv2d);
    def_members(cls_DepthwiseConv2d, {{"gen_shape"}, {"prepare_content"}, {"update_weights", {}, "Lays the torch depthwise weight [multi * in_channel, 1, kernel_h, kernel_w] (groups = in_channel, out_channel = multi * groups) out as [in_channel, multi, kernel_h, kernel_w], the CMHW order the depthwise command takes."}, {"acquire_tmp_size"}, {"write_op_cmd", {}, "NHWC in and out around a depthwise command that works on NCHW: transpose, depthwise, transpose back, the first intermediate in the output tensor's memory. The input transpose is left out when the input has one channel, both when input and output have one channel."}});
    cls_DepthwiseConv2d.def_readwrite("has_biasadd", &DepthwiseConv2d::has_biasadd);
    auto cls_TransposedConv2d = op_class<TransposedConv2d, Operation>(m, "TransposedConv2d");
    def_bias_constructor(cls_TransposedConv2d);
    def_members(cls_TransposedConv2d, {{"gen_shape"}, {"prepare_content"}, {"update_weights"}, {"acquire_tmp_size"}, {"write_op_cmd"}});
    cls_TransposedConv2d.def_readwrite("has_biasadd", &TransposedConv2d::has_biasadd);
    auto cls_Conv1d = op_class<Conv1d, Operation>(m, "Conv1d", " NPU Conv1d 对标 torch.nn.Conv1d (groups = 1)        ");
    def_bias_constructor(cls_Conv1d);
    def_members(cls_Conv1d, {{"gen_shape"}, {"prepare_content"}, {"update_weights", {}, "Lays the weights out as those of a Conv2d of height 1; the recorded output shape stays that of the Conv1d."}, {"write_op_cmd"}});
    cls_Conv1d.def_readwrite("has_biasadd", &Conv1d::has_biasadd);
    auto cls_DepthwiseConv1d = op_class<DepthwiseConv1d, Operation>(m, "DepthwiseConv1d", " NPU DepthwiseConv1d 对标 torch.nn.Conv1d (groups = in_channel)    ");
    def_bias_constructor(cls_DepthwiseConv1d);
    def_members(cls_DepthwiseConv1d, {{"acquire_tmp_size"}, {"gen_shape"}, {"prepare_content"}, {"update_weights", {}, "Treated as a DepthwiseConv2d: the weight [multi * in_channel, 1, kernel_size] gets a unit height and becomes [in_channel, multi, 1, kernel_size] (CMHW with H = 1)."}, {"write_op_cmd", {}, "The DepthwiseConv2d plan, with the NLC input viewed as NHWC of height 1 and the NHWC result viewed as NLC again."}});
    cls_DepthwiseConv1d.def_readwrite("has_biasadd", &DepthwiseConv1d::has_biasadd);
}

}  // namespace npu::torch_ops
