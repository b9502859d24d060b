// Permute: a reordering of its input's axes, omitted where it only renames them.
#include "bind_op_class.hpp"
#include "bind_ops.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kPermute[] = "Permute";

class Permute : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|SET_REF_INFO|WRITE_OP_CMD|ACQUIRE_TMP_SIZE, kPermute, FORBIDDEN> {
public:
    using CommonOp::CommonOp;
};

}  // namespace

void bind_permute(py::module_& m) {
    auto cls_Permute = op_class<Permute, Operation>(m, "Permute");
    def_common_constructor(cls_Permute);
    def_members(cls_Permute, {{"transpose_omit", {"shape", "dims"}}, {"inference_attrs", {"tensor0", "tensor1"}}, {"get_layout_permute_dims"}, {"transpose_2dim", {"dims", "orig_shape", "permute_shape"}}, {"transpose_hwc_2_whc", {"dims", "data_op_shape"}}, {"gen_shape"}, {"prepare_content"}, {"set_ref_info"}, {"write_op_cmd"}, {"acquire_tmp_size"}});
}

}  // namespace npu::torch_ops
