// The one-input element-wise hook bodies: each output keeps its input's dimensions; the
// commands come from the plain plans of eltwise_commands.hpp at the operands' placed
// addresses, and a run places every command after the one before it.
#include "eltwise_hooks.hpp"

#include "common/fp16.hpp"
#include "lowering/command_frame.hpp"
#include "lowering/stream_keys.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/elementwise.hpp"
#include "lowering/lowering.hpp"
#include "op_support.hpp"

namespace npu::torch_ops {
namespace {

// Input 0's address as this operator reads it, asked for inside the command callbacks.
int64_t data_address(ir::Operator& op) { return lower::operand_address(op, input_at(op, 0)); }

}  // namespace

// Must run before the hooks below that read the operator's own dimensions or `size_`: they take
// the shape and byte count from the operator, not from input 0.
void keep_input_dims(ir::Operator& op) {
    const Shape dims = dims_of(input_at(op, 0));
    op.set_own_shape(dims);
    op.size_ = tensor_bytes(op, dims);
}

// Recording happens inside the callback, on the form the plan returns, so the request describes
// the command that was run.
void activation_write_op_cmd(ir::Operator& op, const std::string& calc_type, int64_t relu_bound,
                             lower::RequestRecord& request) {
    lower::write_commands(op, [&](lower::CommandRun& run) {
        const lower::ActivationForm f = eltwise::activation(run, calc_type, relu_bound, data_address(op),
                                                            lower::output_address(op), own_dims_of(op));
        lower::records::record(request, f);
    });
}

// Sized from the operator's own dimensions, the same ones the sigmoid command uses, so the scratch
// holds its whole result.
void silu_acquire_tmp_size(ir::Operator& op) { op.tmp_size = eltwise::fp16_scratch(own_dims_of(op)); }

// Takes no request record, unlike the single-command hooks: the forms of its two commands are
// dropped.
void silu_write_op_cmd(ir::Operator& op) {
    lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& settings) {
        eltwise::silu(run, data_address(op), lower::scratch_address(op), lower::output_address(op), own_dims_of(op),
                      settings);
    });
}

void prelu_write_op_cmd(ir::Operator& op, lower::WeightStore& weights, lower::RequestRecord& request) {
    lower::write_commands(op, [&](lower::CommandRun& run) {
        lower::PReluForm f;
        f.data_addr = data_address(op);
        // A slope tensor of the reader's own is built at its size: read from its start, never
        // at the offset of the parameter's view it was built from.
        ir::Operator& slopes = input_at(op, 1);
        // Chooses between the reader's private copy, found under the key this operator asked for,
        // and the stream in the shared weight store. Both reads are given `op.size_`, the output's
        // byte size, so that must be set first.
        f.slope_addr = lower::reads_own_copy(op, slopes, lower::OperandRole::Operand)
                           ? lower::read_own_stream(op, lower::asked_key(op, slopes), op.size_)
                           : lower::read_stream(weights, op, slopes, op.size_);
        f.out_addr = lower::output_address(op);
        f.shape = own_dims_of(op);
        lower::prelu(run, f);
        lower::records::record(request, f);
    });
}

void unary_write_op_cmd(ir::Operator& op, const eltwise::UnaryForm& f, lower::RequestRecord& request) {
    lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& settings) {
        const eltwise::OneForm form = lower::ops::unary_command(run, f, data_address(op), lower::output_address(op),
                                                             own_dims_of(op), settings);
        // The placed form is a variant of the two-tensor and tensor-scalar commands; the visit
        // passes whichever it holds to the matching `record` overload.
        std::visit([&request](const auto& placed) { lower::records::record(request, placed); }, form);
    });
}

// Sizing and writing both go by `op.type_` and the operator's own dimensions. Changing either
// between the two calls would leave a scratch sized for other commands.
void two_step_acquire_tmp_size(ir::Operator& op) { op.tmp_size = lower::ops::unary_scratch_bytes(op.type_, own_dims_of(op)); }

void two_step_write_op_cmd(ir::Operator& op) {
    lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& settings) {
        lower::ops::unary_commands(run, op.type_, data_address(op), lower::scratch_address(op), lower::output_address(op), own_dims_of(op),
                       settings);
    });
}

void pow_write_op_cmd(ir::Operator& op, double exponent, lower::RequestRecord& request) {
    lower::write_commands(op, [&](lower::CommandRun& run) {
        const lower::ScalarForm f = eltwise::power(run, fp16::from_float(static_cast<float>(exponent)), data_address(op),
                                                   lower::output_address(op), own_dims_of(op));
        lower::records::record(request, f);
    });
}

}  // namespace npu::torch_ops
