// The address manager's slot, from any module: the `address_manager` module owns it
// (module.cpp) and hands it out; the area ledger the steps write to is the slot's current
// one, the running compile's (its compile graph makes its own ledger current) or else the
// process's own. Host edge, header-only.
#pragma once

#include "area_ends.hpp"
#include "common/current_slot.hpp"
#include "host/shared_instance_host.hpp"

namespace npu::firstgen {

using LedgerSlot = CurrentSlot<AreaLedger>;

inline constexpr SharedInstance<LedgerSlot> kLedgerSlot{"npu_compiler.d100.address_manager", "_area_ledger",
                                                        "npu_compiler.d100.address_manager.LedgerSlot"};

inline LedgerSlot& ledger_slot() {
    static LedgerSlot* slot = &shared_instance(kLedgerSlot);
    return *slot;
}
inline AreaLedger& area_ledger() { return ledger_slot().get(); }

}  // namespace npu::firstgen
