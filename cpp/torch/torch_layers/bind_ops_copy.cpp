// The copy operators the compile driver inserts: a plain copy, and a copy into float32.
// Each gives its one input's tensor a buffer of its own (never a view, never a
// compile-time value, no scratch) and writes its commands through the lowering.
#include "lowering/command_frame.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/copy.hpp"
#include "lowering/bind_weights.hpp"
#include "lowering/stream_keys.hpp"
#include "host/request_record_host.hpp"
#include "bind_op_class.hpp"
#include "bind_ops.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kCopy[] = "Copy";
constexpr char kFp16ToFp32[] = "Fp16ToFp32";

// The input's shape becomes the output's; the size counts the compile's element
// size (float32's with `float32`) per element; the output is held in the source layout.
void copy_shape(Operation& op, bool float32) {
    const Shape dims = op.input(0).held_dims();
    const auto context = lower::hook_context(op);
    const int64_t bytes =
        checked_mul(count_at_least_one(dims), (float32 ? context->sizes.float32_size : context->sizes.float_size).get());
    op.set_own_shape(dims);
    op.size_ = bytes;
    op.record_layout(std::nullopt);
}

// The output's dimensions as commands read them: each at least 1 (a scalar is one element).
// A copy is the compile's own operator: a refusal names the node whose tensor it copies.
Shape command_dims(Operation& op) {
    Shape dims = op.own_dims();
    for (int64_t d : dims)
        if (d < 1)
            fail("[ERROR] " + op.input(0).name_ + " " + op.type_ + " operator " + op.name_ +
                 " has an empty tensor to copy");
    if (dims.empty()) dims.push_back(1);
    return dims;
}

class Copy : public CommonOp<Operation, GEN_SHAPE|WRITE_OP_CMD, kCopy, SPEC_FORBIDDEN> {
public:
    using CommonOp::CommonOp;
    // A constant copied (a model output that is a parameter) is read as its values lie, by its key.
    void update_weights() override { lower::claim_read_inputs(*this, lower::host_value_weights()); }
    bool gen_shape() override {
        copy_shape(*this, false);
        return true;
    }
    // One contiguous block: every position but the last axis is a pixel of `channel` elements;
    // a block the copy command cannot take as it stands (a channel stride past 16 bits) is
    // cut by the copy planner.
    void write_op_cmd() override {
        Operation& data = input(0);
        const Shape dims = command_dims(*this);
        const int64_t channel = dims.back();
        const int64_t width = count_at_least_one(Shape(dims.begin(), dims.end() - 1));
        ir::copy_plan::Block whole;
        whole.shape = {1, width, channel};
        whole.data_channel = whole.out_channel = channel;
        lower::write_commands(*this, [&](lower::CommandRun& run, const lower::Settings& s) {
            lower::copy_rows(run, {width, channel, channel, channel}, whole, lower::operand_address(*this, data),
                             lower::output_address(*this), s);
        });
    }
};

class Fp16ToFp32 : public CommonOp<Operation, GEN_SHAPE|WRITE_OP_CMD, kFp16ToFp32, SPEC_FORBIDDEN> {
public:
    using CommonOp::CommonOp;
    void update_weights() override { lower::claim_read_inputs(*this, lower::host_value_weights()); }
    bool gen_shape() override {
        copy_shape(*this, true);
        return true;
    }
    // The request is recorded in the operator's request record, refilled on every call.
    void write_op_cmd() override {
        Operation& data = input(0);
        lower::Fp16ToFp32Form f;
        f.shape = command_dims(*this);
        f.data_addr = lower::operand_address(*this, data);
        f.out_addr = lower::output_address(*this);
        lower::write_commands(*this, [&](lower::CommandRun& run) { lower::fp16_to_fp32(run, f); });
        request_record.set("data_addr", f.data_addr);
        request_record.set("out_addr", f.out_addr);
        request_record.set("cmd_addr", f.cmd_addr);
        request_record.set("shape", own_dims());
    }

};

}  // namespace

void bind_copies(py::module_& m) {
    auto cls_Copy = op_class<Copy, Operation>(m, "Copy");
    def_common_constructor(cls_Copy);
    def_members(cls_Copy, {{"gen_shape"}, {"update_weights"}, {"write_op_cmd"}});
    auto cls_Fp16ToFp32 = op_class<Fp16ToFp32, Operation>(m, "Fp16ToFp32");
    def_common_constructor(cls_Fp16ToFp32);
    def_members(cls_Fp16ToFp32, {{"gen_shape"}, {"update_weights"}, {"write_op_cmd"}});
    def_request_record<host_array_view>(cls_Fp16ToFp32);
}

}  // namespace npu::torch_ops
