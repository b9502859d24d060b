// One first-generation compile's graph: its operator list (the driver's, in list order),
// its running order (OpsBase.OPS_SEQUENCE), its loop frames (OpsBase.FRAMES) and its area
// ledger (the address manager's four ends). Plain C++, one owner per piece of state: each
// d100 compile makes a graph of its own, so a second compile starts empty and leaves the
// first one's state as it was. The steps work on the current graph (`CompileGraphSlot`):
// the latest compile's, else the process's own.
#pragma once

#include <vector>

#include "common/current_slot.hpp"
#include "firstgen/address_manager/area_ends.hpp"
#include "frame_table.hpp"
#include "ir/operator.hpp"
#include "operator_order.hpp"

namespace npu::firstgen {

class CompileGraph {
public:
    std::vector<ir::OpRef>& operators() { return operators_; }
    const std::vector<ir::OpRef>& operators() const { return operators_; }
    OperatorOrder& order() { return order_; }
    const OperatorOrder& order() const { return order_; }
    FrameTable& frames() { return frames_; }
    AreaLedger& ledger() { return ledger_; }
    const AreaLedger& ledger() const { return ledger_; }

private:
    std::vector<ir::OpRef> operators_;
    OperatorOrder order_;
    FrameTable frames_;
    AreaLedger ledger_;
};

using CompileGraphSlot = CurrentSlot<CompileGraph>;

}  // namespace npu::firstgen
