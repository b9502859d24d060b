// The process's one address manager, from any module: the `address_manager` module owns
// it (module.cpp) and hands it out; a reader takes the typed instance once. Host edge,
// header-only.
#pragma once

#include "area_ends.hpp"
#include "host/shared_instance_host.hpp"

namespace npu::firstgen {

inline constexpr SharedInstance<AreaLedger> kAreaLedger{"npu_compiler.d100.address_manager", "_area_ledger",
                                                        "npu_compiler.d100.address_manager.AreaLedger"};

inline AreaLedger& area_ledger() {
    static AreaLedger* ledger = &shared_instance(kAreaLedger);
    return *ledger;
}

}  // namespace npu::firstgen
