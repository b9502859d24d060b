// What a module that links the operators' core (npu_ops_core) shares with `ops`: the
// services the core's base rules reach (op_services.hpp) and the operator counter that
// numbers every first-generation operator, both the `ops` module's, handed out as capsules
// (shared_instance_host.hpp). Host edge, header-only.
#pragma once

#include <cstdint>

#include "host/shared_instance_host.hpp"
#include "op_services.hpp"

namespace npu::firstgen {

inline constexpr SharedInstance<OpServices> kOpServices{"npu_compiler.d100.ops", "_op_services",
                                                        "npu_compiler.d100.ops.OpServices"};
inline constexpr SharedInstance<int64_t> kOperatorCounter{"npu_compiler.d100.ops", "_operator_counter",
                                                          "npu_compiler.d100.ops.OperatorCounter"};

}  // namespace npu::firstgen
