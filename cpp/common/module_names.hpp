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

// The delivering generation of each module that compiled code imports, and of the
// platform module `config`, which every generation shares.
inline constexpr std::array<Home, 17> HOMES = {{
    {"numeric_support", "d180"},   {"optype_table", "d100"},      {"instr_gen", "d180"},
    {"firmware_registry", "d180"}, {"memory_planner", "v122"},    {"dependency_tracker", "v150"},
    {"reference_tracker", "v120"}, {"flop_count", "v150"},        {"bandwidth_stats", "v122"},
    {"graph_edit", "d180"},        {"graphdef_layers", "v150"},   {"graphdef_builder", "v120"},
    {"graphdef_driver", "v120"},   {"pack", "d180"},              {"native_cmdlib", "d100"},
    {"config", "d180"},            {"hex_tools", "d180"},
}};

// The full name of module `name` at its home; an unknown name is an internal error.
inline std::string home(std::string_view name) {
    for (const auto& h : HOMES)
        if (name == h.name) return qualified(h.gen, name);
    fail("[BUG] no home generation is known for module " + std::string(name));
}

}  // namespace npu::modules
