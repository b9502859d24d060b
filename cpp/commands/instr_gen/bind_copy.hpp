// The host edge of the copy command, for the kinds that build copies from host requests.
#pragma once

#include <cstdint>
#include <string>

#include "host/python_host.hpp"
#include "copy_cmd.hpp"

namespace npu::instr::copy {


// The channel unit of a copy: the configured op unit of the format (at most 128) when
// both formats agree, else Config.OP_FP16_UNIT_CHANNEL. Fails for equal unknown formats.
int64_t copy_unit_channel(const std::string& data_format, const std::string& out_format);

// The single-precision bit pattern of a scale, as the host's `float_to_uint` makes it.
uint32_t scale_bits(py::handle scale);

// CopyCmd.gen_cmd over a host request: the pair (kind names, words).
py::tuple gen_copy(py::handle attrs);

}  // namespace npu::instr::copy
