// The settings one compile reads, taken from Config once at the entry and passed down.
// Plain C++.
#pragma once

#include <string>
#include <vector>

namespace npu::graphdef_driver {

struct CompileSettings {
    std::vector<std::string> input_names;   // the keys of INPUT_OPS, in its order
    std::vector<std::string> output_names;  // OUTPUT_OPS, the model's output order
    bool legacy_space_method = false;       // LEGACY_SPACE_METHOD: one static plan, no reuse
    bool verbose = false;                   // VERBOSE: operator dump and FLOPs total
    bool meminfo = false;                   // MEMINFO: memory tables
    std::string model_info;                 // MODEL_INFO, "" when unset
};

}  // namespace npu::graphdef_driver
