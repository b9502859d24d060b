// The operators' own preparation passes (pruning and the dependency maps are the shared
// driver passes on the driver's fields).
#include "bind_passes.hpp"
#include "pipeline/driver_passes/bind_graph_release.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::compile_driver {

// Every operator lays out its weights, then every operator sizes its scratch.
void prepare_operators(Compile& c) {
    driver::NodeNote note;
    ir::CompileGraph& g = c.graph();
    driver::lay_out_weights(g, c.settings(), c.keeps_graph(), &note);
    passes::size_scratch(g, c.settings(), &note);
}

}  // namespace npu::compile_driver
