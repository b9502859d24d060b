#include "passes.hpp"

namespace npu::passes {

void lay_out_weights(ir::CompileGraph& g, const Settings&, FailureNote* note) {
    for (ir::Operator* op : g.order()) at_operator(*op, note, [&] { op->update_weights(); });
}

}  // namespace npu::passes
