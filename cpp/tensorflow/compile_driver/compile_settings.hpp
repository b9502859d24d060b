// The settings one entry of the d180 driver reads, taken from Config once and passed
// down. Plain C++.
#pragma once

#include <string>
#include <vector>

#include "pipeline/passes/settings.hpp"

namespace npu::compile_driver {

// The shared passes' settings and the d180 driver's own.
struct CompileSettings : passes::Settings {
    std::vector<std::string> sorted_input_names;  // SORTED_INPUT_OPS: the order of the inputs
    std::vector<std::string> fp32_in;             // FP32_IN_OPS: inputs that arrive as fp32
    std::vector<std::string> fp16_out;            // FP16_OUT_OPS: outputs delivered as fp16
    std::vector<std::string> debug_time_ops;      // DEBUG_TIME_OPS: operators framed by time cursors
    bool dump_ops_time = false;                   // DUMP_OPS_TIME: frame every operator, print the ids
};

}  // namespace npu::compile_driver
