// Completion of command requests that carry no element formats or scales.
//
// Several operator families ask for commands without "data_format"/"out_format"/
// "weight_format" or "*_scale" keys, or with a weight layout tag ("HWIO", "OI", ...)
// in "weight_format". Before dispatch a missing scale becomes 1.0, and a missing
// format or a layout tag in a format key becomes "int16" for the MAC-array kinds and
// "fp16" for the op kinds. Formats and scales that the request carries are kept.
#pragma once

#include "command_descriptor.hpp"
#include "common/pyhost.hpp"

namespace npu::instr {

// The request to hand to the command class of `kind`: `attrs` itself when nothing is
// missing, else a completed copy (the caller's dict is never changed).
py::object complete_request(const CommandDescriptor& kind, py::object attrs);

// Whether `value` is a weight layout tag ("HWIO", "HWCM", "IO", "OI", "OIHW", "CMHW").
bool is_layout_tag(py::handle value);

}  // namespace npu::instr
