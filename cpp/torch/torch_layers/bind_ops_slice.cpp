// Slicing: the node as converted (TempSlice), the folded chain (FusedSlice) and Select.
#include "bind_axes.hpp"
#include "bind_op_class.hpp"
#include "bind_ops.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kTempSlice[] = "TempSlice";
constexpr char kFusedSlice[] = "FusedSlice";
constexpr char kSelect[] = "Select";

class TempSlice : public CommonOp<Operation, 0, kTempSlice, NO_LAYOUT> {
public:
    using CommonOp::CommonOp;
};

class FusedSlice : public CommonOp<Operation, GEN_SHAPE|ACQUIRE_TMP_SIZE|WRITE_OP_CMD|SET_REF_INFO, kFusedSlice, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;
};

class Select : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|WRITE_OP_CMD|SET_REF_INFO, kSelect, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;
};

}  // namespace

void bind_slices(py::module_& m) {
    auto cls_TempSlice = op_class<TempSlice, Operation>(m, "TempSlice", "       NPU TempSlice 用于转换为FusedSlice时使用     ");
    def_common_constructor(cls_TempSlice);
    auto cls_FusedSlice = op_class<FusedSlice, Operation>(m, "FusedSlice");
    def_common_constructor(cls_FusedSlice);
    def_members(cls_FusedSlice, {{"get_slice_length", {"dim_length", "begin", "end", "x"}}, {"transform_to_positive_index", {"value", "shape"}}});
    cls_FusedSlice.def("get_layout_permute_dims", [](Operation& op) { return input_layout_permute_dims(op); });
    def_members(cls_FusedSlice, {{"gen_shape"}, {"acquire_tmp_size"}, {"write_op_cmd"}, {"set_ref_info"}});
    auto cls_Select = op_class<Select, Operation>(m, "Select");
    def_common_constructor(cls_Select);
    def_members(cls_Select, {{"gen_shape"}, {"prepare_content"}, {"write_op_cmd"}, {"set_ref_info"}});
}

}  // namespace npu::torch_ops
