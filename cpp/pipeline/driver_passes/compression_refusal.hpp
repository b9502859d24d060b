// The weight-compression switches a v120 or d180 compile refuses: a compressed stream is
// the mask words and the kept values, and no command of those images decompresses one.
// Plain C++.
#pragma once

#include <string>

#include "lowering/compile_context.hpp"

namespace npu::driver {

// Refuses a compile whose weight settings turn on COMPRESS_ENABLE (`compress_matmul`) or
// CONV2D_COMPRESS_ENABLE (`compress_conv2d`), in one line naming the switch: no command of
// a `target` image decompresses a weight stream. A switch the context could not read
// raises its own refusal here.
void refuse_weight_compression(const lower::WeightSettings& weights, const std::string& target);

}  // namespace npu::driver
