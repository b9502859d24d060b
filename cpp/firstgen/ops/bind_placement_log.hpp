// The log of placements (placement_log.hpp) from any module: the `ops` module owns the one
// log and hands it out (shared_instance_host.hpp). Host edge, header-only.
#pragma once

#include "host/shared_instance_host.hpp"
#include "placement_log.hpp"

namespace npu::firstgen {

inline constexpr SharedInstance<PlacementLog> kPlacementLog{"npu_compiler.d100.ops", "_placement_log",
                                                             "npu_compiler.d100.ops.PlacementLog"};

}  // namespace npu::firstgen
