// The compile graph the first generation's steps work on (compile_graph.hpp): the slot the
// `ops` module owns and hands out (shared_instance_host.hpp), and the host's live view of
// its order (OpsBase.OPS_SEQUENCE). Host edge, header-only: every module that reads the
// order runs this same code.
#pragma once

#include <cstdint>
#include <vector>

#include "compile_graph.hpp"
#include "host/operator_list_host.hpp"
#include "host/shared_instance_host.hpp"
#include "ir/operator.hpp"

namespace npu::firstgen {

inline constexpr SharedInstance<FirstGenCompileSlot> kCompileGraphSlot{"npu_compiler.d100.ops", "_compile_graph",
                                                                    "npu_compiler.d100.ops.FirstGenCompileSlot"};

// The compile graph the steps work on, from any module (the `ops` module's slot).
inline FirstGenCompileSlot& compile_graph_slot() {
    static FirstGenCompileSlot* slot = &shared_instance(kCompileGraphSlot);
    return *slot;
}
inline FirstGenCompile& current_compile_graph() { return compile_graph_slot().get(); }
// The current compile's order.
inline OperatorOrder& operator_order() { return current_compile_graph().running_order(); }


// Where the host's view of the order finds it: the current compile's, at every operation.
struct OrderSlot {
    const std::vector<ir::OpRef>* find() const { return &operator_order().links(); }
    std::vector<ir::OpRef>& made() { return operator_order().edit(); }
    void changed() {}
};
using OrderView = OperatorListView<OrderSlot>;

}  // namespace npu::firstgen
