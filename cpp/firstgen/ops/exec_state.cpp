/*
 * Derives an operator's execution state from its inputs and picks its command level from its type
 * and preparation flags.
 */
#include "exec_state.hpp"

namespace npu::firstgen {

std::string exe_info_of_inputs(const std::vector<std::string>& inputs) {
    for (const std::string& state : inputs)
        if (state == NO_EXE || state == WAIT_EXE || state == UNKNOWN_EXE) return state;
    return EXE;
}

// Unlike `exe_info_of_inputs`, order does not matter: "wait_exe" followed by "no_exe" gives
// "no_exe" here, "wait_exe" there. Hence the loop continues after setting `out`.
std::string exe_info_of_wired_inputs(const std::vector<std::string>& inputs) {
    std::string out = EXE;
    for (const std::string& state : inputs) {
        if (state == NO_EXE) return NO_EXE;
        if (state != EXE) out = WAIT_EXE;
    }
    return out;
}

bool is_graph_output(const std::string& io_type) { return io_type == "out" || io_type == "fake_out"; }

std::string cmd_level_of(const CmdLevelFacts& facts) {
    // a branch's switch and a tensor array keep both their data and their commands
    for (const char* type : {"TensorArrayV3", "Switch", "Switch_1"})
        if (facts.type == type) return "WRITE_OP_DATA_AND_CMD";
    // Tested before the weaker condition below; a fully prepared Placeholder falls through to
    // "WRITE_OP_DATA".
    if (facts.content_prepared && facts.consumers_prepared && facts.type != "Placeholder") return "WRITE_OP_INFO";
    if (facts.content_prepared) return "WRITE_OP_DATA";
    return "WRITE_OP_CMD";
}

}  // namespace npu::firstgen
