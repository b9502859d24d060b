// The one-command builders the element-wise plans compose: a tensor with a scalar and two
// tensors (or a tensor with a per-channel vector), each placed in the run and given back as
// placed. Plain C++ over the lowering's element-wise forms.
#pragma once

#include <cstdint>
#include <string>

#include "lowering/elementwise.hpp"

namespace npu::lower::ops {

// `calc_type` of the tensor at `data_addr` with `scalar` (an fp16 code), the scalar first
// when `scalar_first` (TensorRScalar).
ScalarForm scalar_command(CommandRun& run, bool scalar_first, const std::string& calc_type, int64_t scalar,
                          int64_t data_addr, int64_t out_addr, const Shape& shape);
// `calc_type` of two tensors element by element, or (`per_channel`) of a tensor with one
// value per channel.
BinaryForm binary_command(CommandRun& run, bool per_channel, const std::string& calc_type, int64_t data0_addr,
                          int64_t data1_addr, int64_t out_addr, const Shape& shape, const Settings& s);

}  // namespace npu::lower::ops
