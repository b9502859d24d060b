// What one first-generation compile's steps write into: the native writer of its image,
// its running order (OpsBase.OPS_SEQUENCE), its area ledger, its log of placements, its
// settings and its private firmware placement. An operator reaches the parts of the
// compile it belongs to through its graph's context (`parts_of`), as the v-generations'
// operators reach their settings: nothing in a hook's body names a process-wide compile.
// Plain C++.
#pragma once

#include <memory>

#include "firstgen/address_manager/area_ends.hpp"
#include "firstgen/firmware_loader/firmware_records.hpp"
#include "firstgen/native_cmdlib/compile_settings.hpp"
#include "firstgen/native_cmdlib/native_writer.hpp"
#include "ir/operator.hpp"
#include "operator_order.hpp"
#include "placement_log.hpp"

namespace npu::firstgen {

class CompileParts {
public:
    virtual ~CompileParts() = default;
    virtual const native::NativeWriter& writer() = 0;
    virtual OperatorOrder& order() = 0;
    virtual AddressBook& ledger() = 0;
    virtual PlacementLog& placements() = 0;
    // The settings of the step that runs (the compile's, else Config's as they are now),
    // valid until the next call.
    virtual const CompileSettings& settings() = 0;
    virtual void write_private_firmware(const firmware::FirmwareRequest& request) = 0;
};

// The context a first-generation compile graph hands its operators: the parts they write
// into, none once the compile is over (its operators then answer from the process's).
struct PartsLink final : ir::GraphContext {
    CompileParts* parts = nullptr;
};

// The parts of the compile `op` belongs to; the process's (op_services.hpp) for an operator
// in no compile.
CompileParts& parts_of(const ir::Operator& op);

// Whether `op` belongs to a compile that still runs.
bool has_parts(const ir::Operator& op);

// `made` belongs to the compile `like` belongs to (an operator a step makes after another).
inline void same_compile(ir::Operator& made, const ir::Operator& like) {
    if (like.shared_graph_context()) made.set_graph_context(like.shared_graph_context());
}

}  // namespace npu::firstgen
