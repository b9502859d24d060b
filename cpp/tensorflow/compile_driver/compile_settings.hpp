// The settings one entry of the d180 driver reads, taken from Config once and passed
// down. Plain C++.
#pragma once

#include <string>
#include <vector>

namespace npu::compile_driver {

struct CompileSettings {
    std::vector<std::string> input_names;         // the keys of INPUT_OPS
    std::vector<std::string> output_names;        // OUTPUT_OPS, the model's output order
    std::vector<std::string> sorted_input_names;  // SORTED_INPUT_OPS: the order of the inputs
    std::vector<std::string> fp32_in;             // FP32_IN_OPS: inputs that arrive as fp32
    std::vector<std::string> fp16_out;            // FP16_OUT_OPS: outputs delivered as fp16
    std::vector<std::string> debug_time_ops;      // DEBUG_TIME_OPS: operators framed by time cursors
    bool dump_ops_time = false;                   // DUMP_OPS_TIME: frame every operator, print the ids
    bool legacy_space_method = false;             // LEGACY_SPACE_METHOD: one static plan, no reuse
    bool verbose = false;                         // VERBOSE: operator dump
    bool meminfo = false;                         // MEMINFO: memory report
    std::string model_info;                       // MODEL_INFO, "" when unset
};

}  // namespace npu::compile_driver
