#include "pool_commands.hpp"

#include <algorithm>

#include "lowering/compile_context.hpp"
#include "lowering/data_move.hpp"
#include "lowering/reduction.hpp"
#include "pool_checks.hpp"

namespace npu::torch_ops::commands {

int64_t reduction_tmp_size(const reduce::Passes& p) {
    return p.axes.empty() ? 0 : lower::reduction_tmp_size(p.shape, p.axes);
}

bool reduction(ir::Operator& op, ir::Operator& data, const std::string& reduce_type, const reduce::Passes& p,
               const ir::Shape& in) {
    if (lower::writes_nothing(op)) return false;
    const int64_t source = lower::input_address(data), target = lower::output_address(op);
    const lower::Settings settings = lower::hook_settings(op);
    lower::CommandRun run(op.cmd_addr);
    if (p.axes.empty()) {
        lower::CopyForm f = lower::whole_copy(source, target, in);
        lower::copy(run, f, settings);
    } else {
        // A scratch the passes use must be placed; one they leave unused may not be.
        if (reduction_tmp_size(p) > 0) lower::scratch_address(op);
        const lower::Reduction passes{reduce_type, source, target, std::max<int64_t>(op.tmp_addr, 0), p.shape, p.axes};
        lower::reduction(run, passes, settings);
    }
    lower::store_run(op, run);
    return true;
}

bool upsample(ir::Operator& op, ir::Operator& data, const upsample::Plan& p) {
    if (lower::writes_nothing(op)) return false;
    pool::check_upsample_batch(op.name_, p.out_shape[0], p.out_shape[1] / p.factor, p.factor);
    const lower::Settings settings = lower::hook_settings(op);
    lower::CommandRun run(op.cmd_addr);
    upsample::commands(run, p, lower::input_address(data), lower::output_address(op),
                       lower::scratch_address(op), settings);
    lower::store_run(op, run);
    return true;
}

}  // namespace npu::torch_ops::commands
