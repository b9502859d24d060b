// The first generation's compile settings from any module: the `ops` module owns the one
// slot (compile_settings.hpp) and hands it out; a compile driver fills it for a compile,
// and a step an operator runs outside any compile (a host calling it directly) reads
// Config once at its entry instead. Host edge, header-only.
#pragma once

#include "compile_settings.hpp"
#include "host/python_host.hpp"
#include "host/shared_instance_host.hpp"

namespace npu::firstgen {

inline constexpr SharedInstance<CompileSettingsSlot> kCompileSettings{
    "npu_compiler.d100.ops", "_compile_settings", "npu_compiler.d100.ops.CompileSettingsSlot"};

inline CompileSettingsSlot& compile_settings_slot() {
    static CompileSettingsSlot* slot = &shared_instance(kCompileSettings);
    return *slot;
}

// The settings as Config gives them now.
inline CompileSettings settings_from_config() {
    CompileSettings s;
    s.nre = py::bool_(config_attr("NRE"));
    return s;
}

// The settings a step runs with: its compile's, else Config's now.
inline CompileSettings step_settings() {
    const CompileSettings* current = compile_settings_slot().current();
    return current ? *current : settings_from_config();
}

}  // namespace npu::firstgen
