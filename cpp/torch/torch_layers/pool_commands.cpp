/*
 * Turns reduction passes or an upsampling plan into commands for one operator. Both writers hand
 * lower::write_commands a callback that looks up the addresses, and return its result. The plans
 * come from the shape step, and their shapes and axes are taken as given.
 */
#include "pool_commands.hpp"

#include <algorithm>

#include "lowering/command_frame.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/data_move.hpp"
#include "lowering/reduction.hpp"
#include "pool_checks.hpp"
#include "lowering/stream_keys.hpp"

namespace npu::torch_ops::commands {

int64_t reduction_tmp_size(const reduce::Passes& p) {
    return p.axes.empty() ? 0 : lower::reduction_tmp_size(p.shape, p.axes);
}

bool reduction(ir::Operator& op, ir::Operator& data, const std::string& reduce_type, const reduce::Passes& p,
               const ir::Shape& in) {
    return lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& settings) {
        const int64_t source = lower::operand_address(op, data), target = lower::output_address(op);
        if (p.axes.empty()) {
            lower::CopyForm f = lower::whole_copy(source, target, in);
            lower::copy(run, f, settings);
        } else {
            // A scratch the passes use must be placed; one they leave unused may not be.
            if (reduction_tmp_size(p) > 0) lower::scratch_address(op);
            // A negative tmp_addr, possible when the passes need no scratch, is passed on as 0.
            const lower::Reduction passes{reduce_type, source, target, std::max<int64_t>(op.tmp_addr, 0), p.shape, p.axes};
            lower::reduction(run, passes, settings);
        }
    });
}

bool upsample(ir::Operator& op, ir::Operator& data, const upsample::Plan& p) {
    return lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& settings) {
        // Output height over factor gives back the input height, 16 / 2 = 8; the shape step
        // refuses factors below 1, so this cannot divide by zero.
        pool::check_upsample_batch(op.name_, p.out_shape[0], p.out_shape[1] / p.factor, p.factor);
        upsample::commands(run, p, lower::operand_address(op, data), lower::output_address(op), lower::scratch_address(op),
                           settings);
    });
}

}  // namespace npu::torch_ops::commands
