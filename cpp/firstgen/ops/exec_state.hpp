// Execution states and command levels of first-generation operators. Plain C++.
//
// An operator's execution state is "unknown" until derived, "exe" when it runs whenever
// the model runs, "no_exe" on a branch that is not taken, "wait_exe" when a condition
// known only at run time decides. Its command level names what the writer emits for it.
#pragma once

#include <string>
#include <vector>

namespace npu::firstgen {

inline const char* const EXE = "exe";
inline const char* const NO_EXE = "no_exe";
inline const char* const WAIT_EXE = "wait_exe";
inline const char* const UNKNOWN_EXE = "unknown";

// The state of an operator from its inputs' states: the first input that is "no_exe",
// "wait_exe" or "unknown" decides; no such input (or none at all) gives "exe".
std::string exe_info_of_inputs(const std::vector<std::string>& inputs);

// The state of an operator wired in during compilation: "no_exe" when an input is,
// else "wait_exe" when an input is anything but "exe", else "exe".
std::string exe_info_of_wired_inputs(const std::vector<std::string>& inputs);

// What decides the command level of one operator.
struct CmdLevelFacts {
    std::string type;
    bool content_prepared = false;
    bool consumers_prepared = false;  // every real consumer prepared and not a graph output
};

// "WRITE_OP_DATA_AND_CMD", "WRITE_OP_INFO", "WRITE_OP_DATA" or "WRITE_OP_CMD".
std::string cmd_level_of(const CmdLevelFacts& facts);

// Whether an I/O type marks a graph output, whose data is always written.
bool is_graph_output(const std::string& io_type);

}  // namespace npu::firstgen
