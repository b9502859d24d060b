// The operators' own preparation passes (pruning and the dependency maps are the shared
// driver passes on the driver's fields).
#include "bind_passes.hpp"

namespace npu::compile_driver {

// Every operator lays out its weights, then every operator sizes its scratch.
void prepare_operators(Compile& c) {
    const OpList ops = c.op_list();
    for (const Op& o : ops) driver::at_node(o, [&] { op::update_weights(o); });
    for (const Op& o : ops) op::acquire_tmp_size(o);
}

}  // namespace npu::compile_driver
