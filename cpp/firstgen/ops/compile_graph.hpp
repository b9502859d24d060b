// One first-generation compile's graph: an IR compile graph whose order is the driver's
// operator list (in list order), with the parts the steps of that compile write into: its
// running order (OpsBase.OPS_SEQUENCE), its loop frames (OpsBase.FRAMES), its area ledger
// (the address manager's four ends) and its log of placements. Plain C++, one owner per
// piece of state: each d100 compile makes a graph of its own, so a second compile starts
// empty and leaves the first one's state as it was. Every operator of the list carries the
// graph's context, through which its hooks reach the compile's parts (compile_parts.hpp):
// those the owner attaches (`attach`), which answer from this graph's order, ledger and
// log and add the compile's writer, settings and firmware.
#pragma once

#include <memory>
#include <vector>

#include "common/current_slot.hpp"
#include "compile_parts.hpp"
#include "firstgen/address_manager/area_ends.hpp"
#include "frame_table.hpp"
#include "ir/compile_graph.hpp"
#include "ir/operator.hpp"
#include "operator_order.hpp"
#include "placement_log.hpp"

namespace npu::firstgen {

class FirstGenCompile : public ir::CompileGraph {
public:
    FirstGenCompile() : link_(std::make_shared<PartsLink>()) { set_context(link_); }
    // The operators that outlive the compile answer from the process's parts from now on.
    ~FirstGenCompile() {
        link_->parts = nullptr;
        order_.clear();
        frames_.clear();
    }

    // The operator list: the IR order, edited as a whole (`relist`) or one at a time.
    const std::vector<ir::OpRef>& listed() const { return order_links(); }
    void relist(const std::vector<ir::OpRef>& ops) { assign_order(ir::operators_of(ops)); }

    OperatorOrder& running_order() { return order_; }
    const OperatorOrder& running_order() const { return order_; }
    FrameTable& frames() { return frames_; }
    AreaLedger& area_ledger() { return ledger_; }
    const AreaLedger& area_ledger() const { return ledger_; }
    PlacementLog& placements() { return placements_; }

    // The parts this graph's operators write into from now on (not owned; null: the
    // process's).
    void attach(CompileParts* parts) { link_->parts = parts; }

private:
    std::shared_ptr<PartsLink> link_;
    OperatorOrder order_;
    FrameTable frames_;
    AreaLedger ledger_;
    PlacementLog placements_;
};

using FirstGenCompileSlot = CurrentSlot<FirstGenCompile>;

}  // namespace npu::firstgen
