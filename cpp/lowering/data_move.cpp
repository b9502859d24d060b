/*
 * Reduces whole-tensor moves to flat requests. A copy is only described, as a form the caller
 * passes to copy(), while a zero fill appends its commands at once.
 */
#include "data_move.hpp"

#include "commands/instr_gen/op_kinds.hpp"
#include "commands/instr_gen/op_words.hpp"
#include "commands/instr_gen/request_traffic.hpp"
#include "common/shape_math.hpp"

namespace npu::lower {

CopyForm whole_copy(int64_t data_addr, int64_t out_addr, const Shape& shape) {
    const int64_t channels = shape.empty() ? 1 : shape.back();
    int64_t pixels = 1;
    // {2, 3, 4, 8} gives 24 pixels of 8 channels; a zero among these dimensions gives no pixels.
    for (size_t i = 0; i + 1 < shape.size(); ++i) pixels = checked_mul(pixels, shape[i]);
    CopyForm f;
    f.data_addr = data_addr;
    f.out_addr = out_addr;
    f.shape = {1, pixels, channels};
    // A step equal to the channel count leaves no gap between pixels.
    f.data_channel_bias_width = f.out_channel_bias_width = channels;
    f.data_width_bias_width = f.out_width_bias_width = 1;
    return f;
}

void fill(CommandRun& run, FillForm& f) {
    f.cmd_addr = run.next_cmd_addr();
    check_command_address("FILL", f.cmd_addr);
    check_dimensions("FILL", "shape", f.shape);
    instr::FillRequest r;
    r.cmd_addr = f.cmd_addr;
    r.out_addr = f.out_addr;
    r.out_format = "fp16";
    // Length 0 marks an empty region.
    r.length = instr::op::is_empty_region(f.shape) ? 0 : count_at_least_one(f.shape);
    instr::build_fill(run.stream(), r, BASE_FE_ADDR);
    run.count(instr::traffic::of_fill(r));
}

}  // namespace npu::lower
