// Layout operators: SpaceToBatchND and BatchToSpaceND (only folded into a dilated
// convolution, never compiled alone) and Pad.
#include "family_support.hpp"

namespace npu::ops {
namespace {

template <const char* Type>
class DilationHelper : public Operator {
public:
    DilationHelper(const OpArgs& args) : Operator(args) {
        input_num_ = 3;
        device_ = "ignore";
        type_ = Type;
        is_resident_ = false;
    }
    bool gen_shape() override { pending(std::string("Ops") + Type + ".gen_shape"); }
    void prepare_content() override { pending(std::string("Ops") + Type + ".prepare_content"); }
    void write_op_cmd() override { unsupported(); }
    int64_t get_weights_num() override { unsupported(); }
    int64_t get_flops() override { unsupported(); }

private:
    [[noreturn]] static void unsupported() { fail_not_implemented(std::string(Type) + " not supported"); }
};

constexpr char SPACE_TO_BATCH[] = "SpaceToBatchND", BATCH_TO_SPACE[] = "BatchToSpaceND";

class OpsPad : public Operator {
public:
    OpsPad(const OpArgs& args) : Operator(args) {
        NPU_NPU_OP(2, "Pad");
        cmd_op = "Copy";
        is_resident_ = false;
    }
    int64_t dim4_batch = 1, pad_h0 = 0, pad_h1 = 0, pad_w0 = 0, pad_w1 = 0, pad_c0 = 0, pad_c1 = 0;
    NPU_PENDING_HOOK(bool, OpsPad, gen_shape)
    NPU_PENDING_HOOK(void, OpsPad, prepare_content)
    NPU_PENDING_HOOK(void, OpsPad, write_op_cmd)
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

template <const char* Type>
void bind_dilation_helper(py::module_& m, const char* name) {
    auto cls = op_class<DilationHelper<Type>, Operator>(m, name);
    def_constructor(cls);
    def_hooks(cls, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
}

}  // namespace

void bind_layout(py::module_& m) {
    bind_dilation_helper<SPACE_TO_BATCH>(m, "OpsSpaceToBatchND");
    bind_dilation_helper<BATCH_TO_SPACE>(m, "OpsBatchToSpaceND");

    auto pad = op_class<OpsPad, Operator>(m, "OpsPad");
    def_constructor(pad);
    def_hooks(pad, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
    pad.def_readwrite("_dim4_batch", &OpsPad::dim4_batch);
    pad.def_readwrite("_pad_h0", &OpsPad::pad_h0);
    pad.def_readwrite("_pad_h1", &OpsPad::pad_h1);
    pad.def_readwrite("_pad_w0", &OpsPad::pad_w0);
    pad.def_readwrite("_pad_w1", &OpsPad::pad_w1);
    pad.def_readwrite("_pad_c0", &OpsPad::pad_c0);
    pad.def_readwrite("_pad_c1", &OpsPad::pad_c1);
}

}  // namespace npu::ops
