// The first generation's settings of one compile: what its operators' steps decide by,
// filled by the compile driver once, at the compile's entry. Plain C++: nothing here reads
// a host setting.
#pragma once

namespace npu::firstgen {

struct CompileSettings {
    // NRE: the NRE library variant, whose operators place their private firmware after
    // their commands.
    bool nre = true;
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
