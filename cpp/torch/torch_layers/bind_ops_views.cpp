// Padding, the views (Reshape, Squeeze, UnSqueeze) and nearest upsampling.
#include "bind_axes.hpp"
#include "bind_op_class.hpp"
#include "bind_ops.hpp"
#include "bind_pool_support.hpp"
#include "pool_commands.hpp"
#include "pool_shapes.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kPad[] = "Pad";
constexpr char kReshape[] = "Reshape";
constexpr char kSqueeze[] = "Squeeze";
constexpr char kUnSqueeze[] = "UnSqueeze";
constexpr char kUpSampleNearest[] = "UpSampleNearest";

class Pad : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|WRITE_OP_CMD, kPad, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;
};

class Reshape : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|SET_REF_INFO, kReshape, FORBIDDEN> {
public:
    using CommonOp::CommonOp;
};

class Squeeze : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|SET_REF_INFO, kSqueeze, FORBIDDEN> {
public:
    using CommonOp::CommonOp;
};

class UnSqueeze : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|SET_REF_INFO, kUnSqueeze, FORBIDDEN> {
public:
    using CommonOp::CommonOp;
};

// Nearest upsampling of a channels-last tensor by one whole factor for height and width:
// copies side by side along the channels, then two transposes (pool_shapes.hpp,
// upsample_plan.hpp); a constant input is upsampled by PyTorch at compile time.
class UpSampleNearest : public CommonOp<Operation, 0, kUpSampleNearest, LAYOUT_RELATE> {
public:
    using CommonOp::CommonOp;

    bool gen_shape() override {
        plan = shape_step::upsample(*this, input(0), to_int(item(attrs_, "scale_factor"), "scale_factor"));
        attrs_["concat_out_shape"] = to_list(plan.concat_out_shape);
        attrs_["permute1_out_shape"] = to_list(plan.permute1_out_shape);
        attrs_["permute2_out_shape"] = to_list(plan.permute2_out_shape);
        keep_channels_last(*this, "UpSampleNearest operator");
        return true;
    }

    void prepare_content() override {
        fold_channels_last(*this, [this](py::object x) {
            return import("torch").attr("nn").attr("functional").attr("interpolate")(
                x, py::arg("scale_factor") = item(attrs_, "scale_factor"), py::arg("mode") = "nearest");
        });
    }

    void acquire_tmp_size() override { tmp_size = upsample::tmp_size(plan); }

    void write_op_cmd() override { commands::upsample(*this, input(0), plan); }

    upsample::Plan plan;
};

}  // namespace

void bind_views(py::module_& m) {
    auto cls_Pad = op_class<Pad, Operation>(m, "Pad");
    def_common_constructor(cls_Pad);
    cls_Pad.def("get_layout_permute_dims", [](Operation& op) { return input_layout_permute_dims(op); });
    def_members(cls_Pad, {{"gen_shape", {}, "padding_size holds pairs for data of n <= 4 dimensions: entries 0 and 1 pad dimension -1, entries 2 and 3 dimension -2, and so on to entries 2n-2 and 2n-1 for dimension -n."}, {"prepare_content"}, {"write_op_cmd"}});
    auto cls_Reshape = op_class<Reshape, Operation>(m, "Reshape");
    def_common_constructor(cls_Reshape);
    def_members(cls_Reshape, {{"gen_shape"}, {"prepare_content"}, {"set_ref_info"}});
    auto cls_Squeeze = op_class<Squeeze, Operation>(m, "Squeeze");
    def_common_constructor(cls_Squeeze);
    def_members(cls_Squeeze, {{"gen_shape"}, {"prepare_content"}, {"set_ref_info"}});
    auto cls_UnSqueeze = op_class<UnSqueeze, Operation>(m, "UnSqueeze");
    def_common_constructor(cls_UnSqueeze);
    def_members(cls_UnSqueeze, {{"gen_shape"}, {"prepare_content"}, {"set_ref_info"}});
    auto cls_UpSampleNearest = op_class<UpSampleNearest, Operation>(m, "UpSampleNearest");
    def_common_constructor(cls_UpSampleNearest);
    def_members(cls_UpSampleNearest, {{"gen_shape"}, {"prepare_content"}, {"acquire_tmp_size"}, {"write_op_cmd"}});
}

}  // namespace npu::torch_ops
