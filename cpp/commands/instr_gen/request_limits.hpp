// The limits a command request is held to before any word is built. Plain C++.
#pragma once

#include <cmath>
#include <cstdint>

namespace npu::instr::limits {

// No dimension field of any command is 32 bits wide or more; a dimension of 2^32 or
// more, or a negative one, can only be a fault of the caller.
inline constexpr int64_t DIMENSION_END = int64_t{1} << 32;

constexpr bool dimension_fits(int64_t d) { return d >= 0 && d < DIMENSION_END; }

// An output scale is a finite number, 0 or more.
inline bool output_scale_fits(double s) { return std::isfinite(s) && s >= 0.0; }

}  // namespace npu::instr::limits
