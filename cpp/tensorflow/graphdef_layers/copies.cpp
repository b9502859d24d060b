// One-input operators on the NPU: the fp16-to-fp32 conversion, the output copy and Abs.
#include "copies.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "elementwise_support.hpp"
#include "ir/tensor_decode.hpp"
#include "lowering/command_frame.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/copy.hpp"
#include "lowering/ops/unary.hpp"
#include "lowering/stream_keys.hpp"
#include "tensor_support.hpp"

namespace npu::ops {

using namespace elementwise;

bool single_input_gen_shape(ir::Operator& op, const char* word, int64_t element_bytes) {
    if (!every_input_shaped(op)) return false;
    const int64_t actual = static_cast<int64_t>(op.input_operators().size());
    if (actual != op.input_num_)
        fail("[ERROR] " + op.name_ + " input num of " + word + " must be " + std::to_string(op.input_num_) +
             ", but it's " + std::to_string(actual));
    Shape shape = shape_of(input_of(op, 0));
    op.size_ = ir::tensor::checked_tensor_bytes(shape, element_bytes, op.name_);
    op.shape_ = std::move(shape);
    return true;
}

// A constant input has no buffer of its own to read, so it is refused with the reason.
void refuse_constant_input(const ir::Operator& op, const char* word) {
    if (inputs_prepared(op))
        fail("[ERROR] " + op.name_ + " " + word + " reads a tensor computed at run time, but its input " +
             input_of(op, 0).name_ + " is known at compile time");
}

void fp16_to_fp32_write_op_cmd(ir::Operator& op, lower::WeightStore& weights) {
    lower::write_commands(op, [&](lower::CommandRun& run) {
        ir::Operator& source = input_of(op, 0);
        lower::Fp16ToFp32Form f;
        f.data_addr = lower::operand_address(weights, op, source);
        f.out_addr = output_addr(op);
        f.shape = shape_of(source);
        lower::fp16_to_fp32(run, f);
    });
}

// One Copy request of the tensor's shape, channel by channel, when the copy command takes
// it (a scalar output, no dimensions, is one element of one channel); else the copy
// planner's requests, each fitting the command (a last dimension beyond the channel
// stride, a pixel count with no height x width factoring). A tensor that holds nothing
// writes nothing.
void copy_update_weights(ir::Operator& op, lower::WeightStore& weights) {
    lower::claim_operands(op, {&input_of(op, 0)}, weights);
}

void copy_write_op_cmd(ir::Operator& op, lower::WeightStore& weights) {
    Shape dims = op.shape_ ? own_shape(op) : Shape{};
    if (dims.empty()) dims.push_back(1);
    const int64_t channels = dims.back();
    copy_plan::Block whole;
    whole.shape = dims;
    whole.data_channel = whole.out_channel = channels;
    const copy_plan::Rows rows{channels == 0 ? 0 : element_product(dims, 0, dims.size() - 1), channels, channels, channels};
    lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& s) {
        lower::copy_rows(run, rows, whole, lower::operand_address(weights, op, input_of(op, 0)), lower::output_address(op),
                         s);
    });
}

void abs_prepare_content(ir::Operator& op) { fold_unary(op, [](double x) { return std::fabs(x); }); }

void abs_acquire_tmp_size(ir::Operator& op) { op.tmp_size = lower::ops::unary_scratch_bytes("Abs", own_shape(op)); }

void abs_write_op_cmd(ir::Operator& op, lower::RequestRecord& request) {
    std::optional<lower::ops::OneForm> last;
    const bool wrote = lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& s) {
        last = lower::ops::unary_commands(run, "Abs", input_addr(op, input_of(op, 0)), lower::scratch_address(op),
                                          output_addr(op), own_shape(op), s);
    }, lower::Frame::Append);
    if (wrote && last) std::visit([&](const auto& placed) { lower::records::record(request, placed); }, *last);
}

}  // namespace npu::ops
