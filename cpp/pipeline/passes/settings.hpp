// The settings the shared passes decide by. A driver reads them from Config once, at its
// entry (driver_passes/bind_settings.cpp), and hands them to every pass. Plain C++.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace npu::passes {

struct Settings {
    std::vector<std::string> input_names;   // the keys of INPUT_OPS, in its order
    std::vector<std::string> output_names;  // OUTPUT_OPS, the model's output order
    bool legacy_space_method = false;       // LEGACY_SPACE_METHOD: one static plan, no reuse
    bool verbose = false;                   // VERBOSE: operator dump and totals
    bool meminfo = false;                   // MEMINFO: memory tables
    std::string model_info;                 // MODEL_INFO, "" when unset
    // FLOAT_SIZE: the element size tensors are planned in; none when the setting is no
    // integer. `float_size_text` is the setting as the user wrote it, for the refusal.
    std::optional<long long> float_size = 2;
    std::string float_size_text = "2";
};

}  // namespace npu::passes
