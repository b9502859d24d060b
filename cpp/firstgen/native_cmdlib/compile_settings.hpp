// The first generation's settings of one compile: what its operators' steps decide by,
// filled by the compile driver once, at the compile's entry. Plain C++: nothing here reads
// a host setting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "firstgen/native_cmdlib/cmd_para_settings.hpp"
#include "lowering/checked_setting.hpp"

namespace npu::firstgen {

// CTYPES_FLOAT: the element type values are handed to the native library in.
enum class HardwareFloat {
    Fp16Codes,  // ctypes.c_uint16: fp16 bit patterns
    Float32,    // ctypes.c_float
    Other,      // any other type, refused where a value is converted
};

struct CompileSettings {
    // NRE: the NRE library variant, whose operators place their private firmware after
    // their commands.
    bool nre = true;
    // ACT_FUNC_USE_NPU: Softmax, Sigmoid, Tanh (and Sqrt below NPU64) on the NPU.
    lower::Checked<bool> act_func_use_npu = false;
    // NPU_UNIT, as its text: the unit size the operators' limits depend on.
    std::string npu_unit = "NPU64";
    // LEGACY_SPACE_METHOD: every operator placed at the areas' ends, nothing reused.
    lower::Checked<bool> legacy_space_method = false;
    // SPACE_OPTIMIZATION: above 0, slices take the MCU form.
    lower::Checked<int64_t> space_optimization = int64_t{0};
    // CONV2D_COMPRESS_ENABLE: the compression flag 1x1 convolutions hand the library.
    lower::Checked<int64_t> conv2d_compress = int64_t{0};
    // FLOAT_SIZE: the bytes of a tensor's element.
    lower::Checked<int64_t> float_size = int64_t{2};
    // MEAN_SHRINK_OPS: the reductions that divide their data before every pass.
    lower::Checked<std::vector<std::string>> mean_shrink_ops = std::vector<std::string>{};
    HardwareFloat hardware_float = HardwareFloat::Fp16Codes;
    // The native configuration record's settings (get_cmd_para), read as that reads them.
    lower::Checked<native::CmdParaSettings> cmd_para = native::CmdParaSettings{};

    bool npu64() const { return npu_unit == "NPU64"; }
};

// The settings of the compile running now: a driver sets them for the compile's length
// (CompileSettingsScope), and an operator's step reads them there.
class CompileSettingsSlot {
public:
    const CompileSettings* current() const { return current_; }
    void set(const CompileSettings* settings) { current_ = settings; }

private:
    const CompileSettings* current_ = nullptr;
};

// Sets `slot` to `settings` while it lives, and back to what it held after.
class CompileSettingsScope {
public:
    CompileSettingsScope(CompileSettingsSlot& slot, const CompileSettings& settings)
        : slot_(slot), settings_(settings), before_(slot.current()) {
        slot_.set(&settings_);
    }
    ~CompileSettingsScope() { slot_.set(before_); }
    CompileSettingsScope(const CompileSettingsScope&) = delete;
    CompileSettingsScope& operator=(const CompileSettingsScope&) = delete;

private:
    CompileSettingsSlot& slot_;
    const CompileSettings settings_;
    const CompileSettings* before_;
};

}  // namespace npu::firstgen
