// Window pooling's plan: a 1 x 1 maximum as a copy, any other window as Pool commands.
#include "pooling.hpp"

#include "lowering/command_frame.hpp"
#include "lowering/stream_keys.hpp"

namespace npu::lower::ops {

std::optional<WindowForm> write_pool_commands(ir::Operator& op, ir::Operator& data, bool average, const Shape& in,
                                              int64_t kernel_h, int64_t kernel_w) {
    // Set only inside the callback, so it stays empty when `write_commands` does not run it.
    std::optional<WindowForm> written;
    write_commands(op, [&](CommandRun& run, const Settings& s) {
        const int64_t source = operand_address(op, data), target = output_address(op);
        // Both kernel sides must be 1: a 1 x 3 maximum still goes to Pool commands, and so does an
        // average of any size, 1 x 1 included.
        if (!average && kernel_h == 1 && kernel_w == 1) {
            CopyForm f = whole_copy(source, target, in);
            copy(run, f, s);
            written = f;
        } else {
            PoolForm f = window_pool(average, source, target, in, kernel_h, kernel_w);
            pool(run, f, s);
            written = f;
        }
    });
    return written;
}

}  // namespace npu::lower::ops
