// Split (with SubSplit, the view of one piece) and Concat.
#include "bind_op_class.hpp"
#include "bind_ops.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kSubSplit[] = "SubSplit";
constexpr char kSplit[] = "Split";
constexpr char kConcat[] = "Concat";

class SubSplit : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|SET_REF_INFO, kSubSplit, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;
};

class Split : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|WRITE_OP_CMD, kSplit, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;
};

class Concat : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|WRITE_OP_CMD, kConcat, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;
};

}  // namespace

void bind_split_concat(py::module_& m) {
    auto cls_SubSplit = op_class<SubSplit, Operation>(m, "SubSplit");
    def_common_constructor(cls_SubSplit);
    def_members(cls_SubSplit, {{"gen_shape"}, {"prepare_content"}, {"set_ref_info"}});
    auto cls_Split = op_class<Split, Operation>(m, "Split");
    def_common_constructor(cls_Split);
    def_members(cls_Split, {{"gen_shape"}, {"prepare_content"}, {"write_op_cmd"}});
    auto cls_Concat = op_class<Concat, Operation>(m, "Concat");
    def_common_constructor(cls_Concat);
    def_members(cls_Concat, {{"gen_shape"}, {"prepare_content"}, {"write_op_cmd"}});
}

}  // namespace npu::torch_ops
