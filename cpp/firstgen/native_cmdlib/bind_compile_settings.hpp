// The first generation's compile settings from any module: the `native_cmdlib` module (the
// lowest of the first generation's, whose configuration record they hold) owns the one
// slot (compile_settings.hpp) and hands it out; a compile driver fills it for a compile,
// and a step an operator runs outside any compile (a host calling it directly) reads
// Config once at its entry instead. Host edge, header-only.
#pragma once

#include "compile_settings.hpp"
#include "firstgen/native_cmdlib/bind_cmd_para_settings.hpp"
#include "host/python_host.hpp"
#include "lowering/bind_context.hpp"
#include "host/shared_instance_host.hpp"

namespace npu::firstgen {

inline constexpr SharedInstance<CompileSettingsSlot> kCompileSettings{
    "npu_compiler.d100.native_cmdlib", "_compile_settings", "npu_compiler.d100.native_cmdlib.CompileSettingsSlot"};

inline CompileSettingsSlot& compile_settings_slot() {
    static CompileSettingsSlot* slot = &shared_instance(kCompileSettings);
    return *slot;
}

// The settings as Config gives them now. A setting its conversion refuses is refused only
// where a step reads it.
inline CompileSettings settings_from_config() {
    namespace host = lower::context_host;
    const py::object config = npu::config();
    CompileSettings s;
    s.nre = host::truth(config.attr("NRE"));
    const auto flag = [&config](const char* name) { return host::checked([&] { return host::truth(config.attr(name)); }); };
    s.act_func_use_npu = flag("ACT_FUNC_USE_NPU");
    s.npu_unit = str_of(config.attr("NPU_UNIT"));
    s.legacy_space_method = flag("LEGACY_SPACE_METHOD");
    const auto whole = [&config](const char* name, const char* what) {
        return host::checked([&] { return to_int(config.attr(name), what); });
    };
    s.space_optimization = whole("SPACE_OPTIMIZATION", "Config.SPACE_OPTIMIZATION");
    s.conv2d_compress = whole("CONV2D_COMPRESS_ENABLE", "CONV2D_COMPRESS_ENABLE");
    s.float_size = whole("FLOAT_SIZE", "Config.FLOAT_SIZE");
    s.mean_shrink_ops = host::checked([&config] { return host::texts(config.attr("MEAN_SHRINK_OPS")); });
    const py::object element = config.attr("CTYPES_FLOAT");
    const py::module_ ctypes = import("ctypes");
    s.hardware_float = element.is(ctypes.attr("c_uint16")) ? HardwareFloat::Fp16Codes
                       : element.is(ctypes.attr("c_float")) ? HardwareFloat::Float32
                                                             : HardwareFloat::Other;
    s.cmd_para = host::checked(native::cmd_para_settings_from_config);
    return s;
}

// The settings a step runs with: its compile's, else Config's now.
inline CompileSettings step_settings() {
    const CompileSettings* current = compile_settings_slot().current();
    return current ? *current : settings_from_config();
}

}  // namespace npu::firstgen
