// Full names of the package's modules. Each delivered module lives in the subpackage
// of one hardware generation (npu_compiler/_modules.py, HOMES); the package's import
// hook serves it under every generation's name. Plain C++.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace npu::modules {

inline constexpr const char* PACKAGE = "npu_compiler";

// "npu_compiler.<gen>.<name>".
inline std::string qualified(std::string_view gen, std::string_view name) {
    std::string out = PACKAGE;
    out.append(".").append(gen).append(".").append(name);
    return out;
}

struct Home {
    const char* name;
    const char* gen;
};

// The delivering generation of each module of the package, and of the platform modules
// (`config`, ...), which every generation's name serves alike (d180 is used for them).
inline constexpr std::array<Home, 41> HOMES = {{
    {"ops", "d100"}, {"ops_join", "d100"}, {"native_cmdlib", "d100"},
    {"graph_builder", "d100"}, {"rewrite_rules", "d100"}, {"exec_sequencer", "d100"},
    {"group", "d100"}, {"group_planner", "d100"}, {"firmware_loader", "d100"}, {"address_manager", "d100"},
    {"optype_table", "d100"}, {"torch_rewrite", "v120"}, {"graphdef_driver", "v120"},
    {"layout_permute", "v120"}, {"graphdef_qsearch", "v120"}, {"graphdef_folds", "v120"},
    {"dwconv_tiler", "v120"}, {"graphdef_builder", "v120"}, {"reference_tracker", "v120"},
    {"graph_plotter", "v122"}, {"torch_qsearch", "v122"}, {"bandwidth_stats", "v122"},
    {"memory_planner", "v122"}, {"torch_layers", "v150"}, {"graphdef_layers", "v150"},
    {"flop_count", "v150"}, {"torch_folds", "v150"}, {"dependency_tracker", "v150"},
    {"status_info", "v150"}, {"timeline", "v150"}, {"instr_gen", "d180"},
    {"scale_calib", "d180"}, {"compile_driver", "d180"}, {"pack", "d180"},
    {"op_folds", "d180"}, {"numeric_support", "d180"}, {"graph_edit", "d180"},
    {"firmware_registry", "d180"}, {"config", "d180"}, {"hex_tools", "d180"},
    {"graphdef_rewrite", "d180"},
}};

// The full name of module `name` at its home; an unknown name is an internal error.
inline std::string home(std::string_view name) {
    for (const auto& h : HOMES)
        if (name == h.name) return qualified(h.gen, name);
    fail("[BUG] no home generation is known for module " + std::string(name));
}

}  // namespace npu::modules
