// The execution sequencer's analysis over the operator list, as plain C++: the mutex
// labels of conditional branches and, for every operator, the operator that runs after
// it on the device (by label, through loop edges, and joining overlapping loops).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mutex_label.hpp"

namespace npu::firstgen {

constexpr int NO_NODE = -1;

struct SeqNode {
    std::string type, name;
    std::optional<int64_t> index;  // place in the global operator order, when it has one
    std::vector<int> inputs, outputs;  // positions in the list; NO_NODE: outside it
    MutexLabel label;
    int next = NO_NODE;  // the operator that runs next
};

// Whether an operator of `type` may run next something else than the operator after it in
// the list: a conditional's (Merge, Switch and its ports) or a loop's (NextIteration,
// Merge_1, Exit). The analysis below gives every operator of a list without any the one
// after it (labels come from Merges alone, loop edges from the loop types).
bool steers_sequence(const std::string& type);

// Labels every operator that feeds an acyclic Merge with that Merge's branch values; the
// Merges of one conditional (whose branches part at one Switch) label under the first's name.
void init_mutex_labels(std::vector<SeqNode>& nodes);

// Sets `next` of every operator: the first later operator whose label does not conflict
// (a Switch runs itself next), then the loop edges, then the joins of overlapping loops.
void analyze_sequence(std::vector<SeqNode>& nodes);

}  // namespace npu::firstgen
