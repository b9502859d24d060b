// The v120 compile's console reports as lines of text, plain C++ over the IR: the FLOPs
// total and the bytes the compile's commands move (the operator counts by type and the
// memory tables are both drivers', driver_passes/model_counts.hpp and memory_report.hpp). The host edge prints
// them (bind_reports.cpp) beside the reports that read host objects (the operator dump,
// the bandwidth table).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/instr_gen/traffic.hpp"
#include "ir/operator.hpp"

namespace npu::graphdef_driver {

using OperatorList = std::vector<ir::Operator*>;

// The model profile: the sum of every operator's FLOPs, between its rules.
std::vector<std::string> flops_lines(const OperatorList& ops);
// The bytes per space the operators' commands move: the sum of each one's own count.
instr::traffic::Traffic compile_traffic(const OperatorList& ops);

}  // namespace npu::graphdef_driver
