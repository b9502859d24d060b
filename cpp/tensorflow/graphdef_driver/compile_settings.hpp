// The settings one compile reads, taken from Config once at the entry and passed down:
// those of the shared passes. Plain C++.
#pragma once

#include "pipeline/passes/settings.hpp"

namespace npu::graphdef_driver {

using CompileSettings = passes::Settings;

}  // namespace npu::graphdef_driver
