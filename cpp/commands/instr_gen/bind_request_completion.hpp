// Completion of command requests that carry no element formats or scales.
//
// Several operator families ask for commands without "data_format"/"out_format"/
// "weight_format" or "*_scale" keys, or with a weight layout tag ("HWIO", "OI", ...)
// in "weight_format". Before dispatch a missing scale becomes 1.0, and a missing
// format or a layout tag in a format key becomes "int16" for the MAC-array kinds and
// "fp16" for the op kinds. Formats and scales that the request carries are kept. A layout
// tag also names the order of the request's weights, which are first brought into the
// generator's. All three entries (gen_op_cmd, update_weights, get_tmp_size) do this.
#pragma once

#include "command_descriptor.hpp"
#include "host/python_host.hpp"

namespace npu::instr {

// A request whose "weight_format" is a layout tag naming another order than the
// generator's ("OIHW", "CMHW", "OI") has its "weight_shape" and "weight_value" brought
// into the generator's order ([kh, kw, in, out], [kh, kw, C, M], [in, out]) on a copy;
// any other request is returned itself. The value becomes an array of the new shape.
py::object in_generator_order(py::object attrs);

// The request to hand to the command class of `kind` (gen_op_cmd, get_tmp_size): `attrs`
// itself when nothing is missing, else a completed copy (the caller's dict is never changed).
py::object complete_request(const CommandDescriptor& kind, py::object attrs);

// update_weights' completion: the formats as above, a missing weight or bias scale None
// (fp16 codes), a missing "bias_format" (or a layout tag there) the weight's format.
py::object complete_weight_request(const CommandDescriptor& kind, py::object attrs);

// Whether `value` is a weight layout tag ("HWIO", "HWCM", "IO", "OI", "OIHW", "CMHW").
bool is_layout_tag(py::handle value);

}  // namespace npu::instr
