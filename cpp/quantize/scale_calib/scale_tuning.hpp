// The associations of scale tuning: which operators' tensors must share one scale.
// Plain C++ over typed operator summaries.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/association_groups.hpp"

namespace npu::scale_calib {

// What tuning reads of an operator: its type, uid, its inputs' uids in input order and its
// own I/O role.
struct TuneOp {
    std::string name, type;
    int64_t uid = 0;
    std::vector<int64_t> inputs;
    std::string io_type;
};

// The association groups: one association per state pair (state input, state output),
// then per operator by type, in this order of sources: concatenations (every input but the
// last, the axis, then the operator), strided slices, splits (the split data, input 0),
// slices, pads, transposes, the pass-through types (Identity, Reshape, Squeeze, ExpandDims,
// Enter, Exit, NextIteration), ReLUs and copies ("Copy", and of the compiler's own "copy"
// operators those behind the outputs; each: input 0, then the operator); merged
// into disjoint groups. An operator of these types (but a concatenation) without an input
// is refused with an "[ERROR] " line naming it.
UidGroups scale_associations(const std::vector<TuneOp>& ops, const std::vector<std::pair<int64_t, int64_t>>& state_pairs);

}  // namespace npu::scale_calib
