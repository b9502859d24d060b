// When the write pass may let each operator's compile-time value go. Plain C++.
#pragma once

#include <cstddef>
#include <vector>

#include "ir/operator.hpp"

namespace npu::d100 {

// The operators in the order they are written. While they are written, an operator's value
// is read by the operator itself, by the operators that read it (its output links) and,
// through every operator that aliases it (along alias targets, at any depth), by that
// operator and its readers. Returns, for each position, the positions of the operators whose
// last reader stands there: once the operator at that position is written, their values are
// read no more. A reader outside the order is never written, so it reads nothing; an alias
// chain that comes back on itself is a "[BUG] ".
std::vector<std::vector<size_t>> value_release_points(const std::vector<ir::Operator*>& order);

// The operator's value and its hardware form, let go: both slots emptied, as the host's
// `_value = None` and `_hard_value = None` leave them (a first-generation operator keeps no
// other form of either).
void let_value_go(ir::Operator& op);

}  // namespace npu::d100
