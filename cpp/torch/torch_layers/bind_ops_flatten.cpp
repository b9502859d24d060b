// Flatten: a view of its input with the dimensions from `start_dim` to `end_dim` merged
// into one (view_hooks.hpp).
#include "bind_op_class.hpp"
#include "bind_ops.hpp"
#include "view_hooks.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kFlatten[] = "Flatten";

class Flatten : public CommonOp<Operation, 0, kFlatten, FORBIDDEN> {
public:
    using CommonOp::CommonOp;

    bool gen_shape() override {
        views::set_shape(*this, views::flattened(input(0).held_dims(), to_int(item(attrs_, "start_dim"), "start_dim"),
                                                 to_int(item(attrs_, "end_dim"), "end_dim")));
        return true;
    }
    void prepare_content() override { views::prepare_content(*this); }
    void set_ref_info() override { views::set_ref_info(*this); }
};

}  // namespace

void bind_flatten(py::module_& m) {
    auto cls_Flatten = op_class<Flatten, Operation>(m, "Flatten");
    def_common_constructor(cls_Flatten);
    def_members(cls_Flatten, {{"gen_shape"}, {"prepare_content"}, {"set_ref_info"}});
}

}  // namespace npu::torch_ops
