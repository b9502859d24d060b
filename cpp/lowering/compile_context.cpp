/*
 * Picks the settings a hook runs with: the context its operator holds, else one from the installed
 * reader, else plain defaults. It also decides whether a weight is compressed.
 */
#include "compile_context.hpp"

#include <algorithm>

namespace npu::lower {
namespace {

// The module's reader (each module links its own copy of the lowering).
ContextReader& reader() {
    static ContextReader r;
    return r;
}

bool names(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

bool WeightSettings::compresses(bool conv2d, const std::string& name) const {
    // Logged before the early returns, so a weight whose compression is switched off still counts
    // as seen.
    looked_up->see(name);
    if (!(conv2d ? compress_conv2d : compress_matmul).get()) return false;
    if (names(excluded.get(), name)) return false;
    return !(conv2d && names(conv2d_excluded.get(), name));
}

void install_context_reader(ContextReader r) { reader() = std::move(r); }

std::shared_ptr<const CompileContext> hook_context(const ir::Operator& op) {
    // The cast is unchecked: a held graph context must be a CompileContext.
    if (const auto& held = op.shared_graph_context()) return std::static_pointer_cast<const CompileContext>(held);
    if (const ContextReader& r = reader()) return r();
    return std::make_shared<const CompileContext>();
}

}  // namespace npu::lower
