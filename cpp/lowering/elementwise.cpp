/*
 * Turns each element-wise form into a typed request for the command generator, then appends the
 * built words and the request's traffic to the caller's CommandRun. Every lowering starts with
 * place(), which writes the command address back into the form, so the form is changed and can be
 * read afterwards for where its commands begin. Forms with per-channel operands go through
 * channel_request and have their last dimension checked against the channel stride first; the
 * others flatten the shape to one element count. Words and traffic come from the same request,
 * which keeps the bandwidth count in step with the commands.
 */
#include "elementwise.hpp"

#include "commands/instr_gen/element_wise_cmd.hpp"
#include "commands/instr_gen/op_kinds.hpp"
#include "commands/instr_gen/request_traffic.hpp"
#include "common/address_spaces.hpp"
#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "commands/instr_gen/tables_op.hpp"
#include "dimension_limits.hpp"

namespace npu::lower {
namespace {

constexpr const char* FORMAT = "fp16";

// The form's first command lies where the run goes on; its shape is checked as the
// host entry checks a request's.
template <class Form>
void place(CommandRun& run, Form& f, const char* kind) {
    // Taken before any word is appended: after the build the run's next address would lie behind
    // this form's own commands. The requests copy cmd_addr from the form, so this must also come
    // before they are filled.
    f.cmd_addr = run.next_cmd_addr();
    check_command_address(kind, f.cmd_addr);
    check_dimensions(kind, "shape", f.shape);
}

// Starts from the generator's description of channel input i and overrides only address, format
// and scale; the rest of that description depends on the position i.
instr::Operand operand(int i, int64_t addr) {
    instr::Operand o = instr::channel_input(i);
    o.addr = addr;
    o.format = FORMAT;
    o.scale = 1.0;
    return o;
}

// The order of the inputs is their meaning: the first address becomes input 0, the next input 1,
// and so on. Batch norm passes three addresses and gets inputs 0, 1 and 2, while per-channel
// arithmetic passes two.
instr::ChannelRequest channel_request(int64_t cmd_addr, const Shape& shape, int64_t mode, int64_t out_addr,
                                      std::initializer_list<int64_t> inputs) {
    instr::ChannelRequest r;
    r.cmd_addr = cmd_addr;
    r.shape = shape;
    r.mode = mode;
    int i = 0;
    for (int64_t addr : inputs) r.inputs.push_back(operand(i++, addr));
    r.output.addr = out_addr;
    r.output.format = FORMAT;
    r.output.scale = 1.0;
    return r;
}

}  // namespace

void tensor_scalar(CommandRun& run, ScalarForm& f) {
    place(run, f, f.kind());
    instr::ScalarRequest r;
    r.cmd_addr = f.cmd_addr;
    r.data_addr = f.data_addr;
    r.out_addr = f.out_addr;
    r.length = count_at_least_one(f.shape);
    r.scalar = f.scalar;
    r.data_format = r.out_format = FORMAT;
    r.data_scale = r.out_scale = 1.0;
    // The operand order matters for operations such as subtraction, so each order has its own mode
    // lookup and builder. The reversed builder also needs the BASE_FE_ADDR base.
    if (f.scalar_first) {
        r.mode = instr::reversed_scalar_mode(f.calc_type);
        instr::build_reversed_scalar(run.stream(), r, BASE_FE_ADDR);
    } else {
        r.mode = instr::tensor_scalar_mode(f.calc_type);
        instr::build_tensor_scalar(run.stream(), r);
    }
    run.count(instr::traffic::of_scalar(r));
}

void tensor_binary(CommandRun& run, BinaryForm& f, const Settings& s) {
    place(run, f, f.kind());
    if (f.per_channel) {
        // A shape without dimensions counts as one channel, since back() on an empty vector is
        // undefined. The check comes before the build so that a too wide map is reported in the
        // user's words.
        check_map_channels(instr::tables::TENSOR_VECTOR, f.shape.empty() ? 1 : f.shape.back(),
                           "the NPU's per-channel arithmetic commands", "the input and its per-channel operand");
        const instr::ChannelRequest r = channel_request(f.cmd_addr, f.shape, instr::tensor_vector_mode(f.calc_type),
                                                        f.out_addr, {f.data0_addr, f.data1_addr});
        instr::build_tensor_vector(run.stream(), r, s.op_unit_channel);
        run.count(instr::traffic::of_channel(r));
        return;
    }
    instr::ElementWiseRequest r;
    r.cmd_addr = f.cmd_addr;
    r.data0_addr = f.data0_addr;
    r.data1_addr = f.data1_addr;
    r.out_addr = f.out_addr;
    r.length = count_at_least_one(f.shape);
    r.mode = instr::tensor_tensor_mode(f.calc_type);
    r.data0_format = r.data1_format = r.out_format = FORMAT;
    r.data0_scale = r.data1_scale = r.out_scale = 1.0;
    instr::build_element_wise(run.stream(), r);
    run.count(instr::traffic::of_element_wise(r));
}

void squared_difference(CommandRun& run, SquaredDifferenceForm& f) {
    place(run, f, "SquaredDifference");
    instr::SquaredDifferenceRequest r;
    r.cmd_addr = f.cmd_addr;
    r.data0_addr = f.data0_addr;
    r.data1_addr = f.data1_addr;
    // The builder needs this scratch for the difference, so the caller must have placed it before
    // lowering.
    r.tmp_addr = f.tmp_addr;
    r.out_addr = f.out_addr;
    r.length = count_at_least_one(f.shape);
    r.data0_format = r.data1_format = r.out_format = FORMAT;
    r.data0_scale = r.data1_scale = r.out_scale = 1.0;
    instr::build_squared_difference(run.stream(), r);
    run.count(instr::traffic::of_squared_difference(r));
}

void activation(CommandRun& run, ActivationForm& f) {
    place(run, f, "Active");
    instr::ActiveRequest r;
    r.mode = instr::find_active_mode(f.calc_type);
    // A two-input mode is refused because this form has no second address to give; PReLU has its
    // own function.
    if (!r.mode || r.mode->two_inputs) fail("[BUG] no one-input activation " + f.calc_type);
    // A form left at the default of -1 stops here if its mode reads a bound; 0 passes and means no
    // bound.
    if (r.mode->reads_max_value && f.relu_max_value < 0) fail("[BUG] " + f.calc_type + " takes a bound");
    r.cmd_addr = f.cmd_addr;
    r.data0_addr = f.data_addr;
    r.out_addr = f.out_addr;
    r.length = count_at_least_one(f.shape);
    // Modes without a bound get 0, so the form's -1 marker never reaches the command.
    r.relu_max_value = r.mode->reads_max_value ? f.relu_max_value : 0;
    r.data0_format = r.out_format = FORMAT;
    r.data0_scale = r.out_scale = 1.0;
    instr::build_active(run.stream(), r);
    run.count(instr::traffic::of_active(r));
}

void prelu(CommandRun& run, PReluForm& f) {
    place(run, f, "Active");
    instr::ActiveRequest r;
    r.mode = instr::find_active_mode("PRelu");
    r.cmd_addr = f.cmd_addr;
    r.data0_addr = f.data_addr;
    // The slopes travel as the second data input and share the single length below, so the slope
    // tensor must hold as many elements as the data.
    r.data1_addr = f.slope_addr;
    r.out_addr = f.out_addr;
    r.length = count_at_least_one(f.shape);
    r.relu_max_value = 0;
    r.data0_format = r.data1_format = r.out_format = FORMAT;
    r.data0_scale = r.data1_scale = r.out_scale = 1.0;
    instr::build_active(run.stream(), r);
    run.count(instr::traffic::of_active(r));
}

void batch_norm(CommandRun& run, BatchNormForm& f, const Settings& s) {
    place(run, f, "BN");
    check_map_channels(instr::tables::BN, f.shape.empty() ? 1 : f.shape.back(), "the NPU's batch-norm commands",
                       "the input and its scale and offset");
    // Batch norm has no calculation to choose, so it passes -1 where per-channel arithmetic passes
    // its mode.
    const instr::ChannelRequest r =
        channel_request(f.cmd_addr, f.shape, -1, f.out_addr, {f.data0_addr, f.data1_addr, f.data2_addr});
    instr::build_batch_norm(run.stream(), r, s.op_unit_channel);
    run.count(instr::traffic::of_channel(r));
}

}  // namespace npu::lower
