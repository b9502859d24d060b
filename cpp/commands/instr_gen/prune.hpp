// Magnitude pruning of a weight vector: the smallest-magnitude share is set to 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/errors.hpp"

namespace npu::instr {

// How many elements of `num` a ratio in percent prunes: num x ratio / 100, rounded half up.
// A negative ratio is refused.
int64_t prune_count(int64_t num, double prune_ratio);

// The magnitude below which elements are zeroed when `count` of `magnitudes` are pruned:
// the (count + 1)-th smallest, or +infinity when count reaches the size (everything goes).
double prune_gate(std::vector<double> magnitudes, int64_t count);

}  // namespace npu::instr
