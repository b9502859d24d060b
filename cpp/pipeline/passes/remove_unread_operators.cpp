#include "passes.hpp"

namespace npu::passes {

void remove_unread_operators(ir::CompileGraph& g, const Settings&, DependencyMaps& maps) {
    const OperatorList ops = g.order();
    const PointerSet<const ir::Operator> listed(ops.begin(), ops.end());
    PointerSet<const ir::Operator> read;  // by an operator of the list: an alias so read was merged
    for (ir::Operator* op : ops)
        for (ir::Operator* input : op->input_operators()) read.insert(input);
    PointerSet<const ir::Operator> gone;
    auto removable = [&](ir::Operator& op) {
        if (!listed.contains(&op) || gone.contains(&op) || maps.reader_count(op) != 0) return false;
        const ir::IoRole role = op.io_role();
        // an alias folded into its tensor's owner has no entries of its own (it reads
        // through the owner); one still reading its producers was never read itself
        const bool own_entries =
            op.ref_mode == ir::RefMode::NoRef || (!read.contains(&op) && !op.input_operators().empty());
        return role != ir::IoRole::SeparateIn && role != ir::IoRole::SeparateOut && role != ir::IoRole::Out &&
               own_entries;
    };
    // An explicit stack: a removed operator's producers are looked at again at once, so a
    // chain of any length goes in one call.
    OperatorList stack;
    for (auto it = ops.rbegin(); it != ops.rend(); ++it)
        if (removable(**it)) stack.push_back(*it);
    while (!stack.empty()) {
        ir::Operator* op = stack.back();
        stack.pop_back();
        if (!removable(*op)) continue;
        gone.insert(op);
        for (ir::Operator* producer : maps.producers(*op)) {
            maps.drop_reader(*producer, *op);
            if (removable(*producer)) stack.push_back(producer);
        }
    }
    g.remove_all(gone);
}

}  // namespace npu::passes
