// Layout operators on the host: OpsSpaceToBatchND, OpsBatchToSpaceND and OpsPad over the
// hook bodies of layout.cpp, and the host names of Pad's fields.
#include "bind_family_support.hpp"
#include "layout.hpp"
#include "lowering/stream_keys.hpp"

namespace npu::ops {
namespace {

// One class body for both directions; `ToBatch` matters only to the shape step. Shape and content
// are worked out, but asking for commands, weights or FLOPs ends in `dilation_unsupported`.
template <const char* Type, bool ToBatch>
class DilationHelper : public Operator {
public:
    DilationHelper(const OpArgs& args) : Operator(args) {
        input_num_ = 3;
        device_ = "ignore";
        type_ = Type;
        is_resident_ = false;
    }
    bool gen_shape() override { return dilation_gen_shape(*this, ToBatch); }
    void prepare_content() override { dilation_prepare_content(*this); }
    void write_op_cmd() override { dilation_unsupported(*this); }
    // There is no return statement, so this relies on `dilation_unsupported` not returning. The
    // same holds for `get_flops`.
    int64_t get_weights_num() override { dilation_unsupported(*this); }
    int64_t get_flops() override { dilation_unsupported(*this); }
};

// Named arrays are needed because a string literal cannot be a template argument, while an array
// with static storage can.
constexpr char SPACE_TO_BATCH[] = "SpaceToBatchND", BATCH_TO_SPACE[] = "BatchToSpaceND";

// Pads by "Copy" commands, so it counts no weights and no FLOPs. The amounts live in `PadFields`,
// which the shape and command steps receive as their second argument.
class OpsPad : public Operator, public PadFields {
public:
    OpsPad(const OpArgs& args) : Operator(args) {
        input_num_ = 2;
        device_ = "npu";
        is_resident_ = false;
        type_ = "Pad";
        cmd_op = "Copy";
    }
    bool gen_shape() override { return pad_gen_shape(*this, *this); }
    void prepare_content() override { pad_prepare_content(*this); }
    // A constant input is read as its values lie, by its key.
    void update_weights() override { lower::claim_read_inputs(*this, graphdef_weights()); }
    void write_op_cmd() override { pad_write_op_cmd(*this, *this); }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

// Binds all five hooks for both classes, including the three that fail, so a host calling one of
// them reaches the failure of `dilation_unsupported`.
template <class T>
void bind_dilation_helper(py::module_& m, const char* name) {
    auto cls = op_class<T, Operator>(m, name);
    def_constructor(cls);
    def_hooks(cls, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
}

}  // namespace

void bind_layout(py::module_& m) {
    bind_dilation_helper<DilationHelper<SPACE_TO_BATCH, true>>(m, "OpsSpaceToBatchND");
    bind_dilation_helper<DilationHelper<BATCH_TO_SPACE, false>>(m, "OpsBatchToSpaceND");

    auto pad = op_class<OpsPad, Operator>(m, "OpsPad");
    def_constructor(pad);
    def_hooks(pad, {"gen_shape", "prepare_content", "update_weights", "write_op_cmd", "get_weights_num", "get_flops"});
    // These bindings read and write the C++ fields directly. A value set by the host replaces the
    // field with no check beyond pybind11's type conversion, and the next step that reads the
    // field uses it.
    pad.def_readwrite("_dim4_batch", &OpsPad::dim4_batch);
    pad.def_readwrite("_pad_h0", &OpsPad::pad_h0);
    pad.def_readwrite("_pad_h1", &OpsPad::pad_h1);
    pad.def_readwrite("_pad_w0", &OpsPad::pad_w0);
    pad.def_readwrite("_pad_w1", &OpsPad::pad_w1);
    pad.def_readwrite("_pad_c0", &OpsPad::pad_c0);
    pad.def_readwrite("_pad_c1", &OpsPad::pad_c1);
}

}  // namespace npu::ops
