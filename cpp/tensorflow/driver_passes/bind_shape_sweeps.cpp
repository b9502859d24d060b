// Shapes and compile-time contents, settled in sweeps: an operator waits for the shapes of
// its inputs, and the list need not be in dependency order.
#include "bind_driver_passes.hpp"

namespace npu::driver {

void settle_shapes(const OpList& ops, const FedShape& fed_shape, bool sweep_empty_list) {
    // A sweep asks every pending operator for its shape, in list order; an operator that
    // answers settles its content at once. Every sweep must settle at least one.
    OpList pending = ops;
    if (pending.empty() && !sweep_empty_list) return;
    do {
        OpList still;
        for (const Op& o : pending) {
            const bool settled = op::type(o) == "Placeholder" ? op::gen_shape(o, fed_shape(o)) : op::gen_shape(o);
            if (settled) op::prepare_content(o);
            else still.push_back(o);
        }
        if (still.size() == pending.size()) fail("[BUG] generate op shape and exe info error");
        pending.swap(still);
    } while (!pending.empty());
}

}  // namespace npu::driver
