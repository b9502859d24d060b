// The compile settings slot: a scope sets it for its life and gives back what it held, so a
// compile inside another (or one that fails half-way) leaves the outer settings in place.
#include <stdexcept>

#include "firstgen/native_cmdlib/compile_settings.hpp"
#include "test_support.hpp"

using namespace npu::firstgen;

TEST_CASE("a settings scope sets the slot for its life and restores what it held") {
    CompileSettingsSlot slot;
    CHECK(slot.current() == nullptr);
    CompileSettings outer_settings;
    outer_settings.nre = false;
    {
        CompileSettingsScope outer(slot, outer_settings);
        outer_settings.nre = true;  // the scope holds its own copy
        REQUIRE(slot.current() != nullptr);
        CHECK_FALSE(slot.current()->nre);
        {
            CompileSettingsScope inner(slot, CompileSettings{});
            CHECK(slot.current()->nre);
        }
        CHECK_FALSE(slot.current()->nre);
        try {
            CompileSettingsScope failing(slot, CompileSettings{});
            throw std::runtime_error("a pass failed");
        } catch (const std::runtime_error&) {
        }
        CHECK_FALSE(slot.current()->nre);
    }
    CHECK(slot.current() == nullptr);
}
