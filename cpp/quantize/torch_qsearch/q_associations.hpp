// The ties of the Q tuning of a PyTorch operator list: which operators' tensors must carry
// one fraction length (state pairs, element-wise operands, views and copies with their
// input), and the floors that a Sigmoid or a Tanh puts on the group of its input. Plain
// C++ over the IR operators.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/association_groups.hpp"
#include "ir/operator.hpp"

namespace npu::torch_qsearch {

using StatePair = std::pair<const ir::Operator*, const ir::Operator*>;

// The association lists, unmerged: one per state pair (its two uids), then one per tied
// operator, the types in table order and each type's operators in list order. An operator
// that lacks an input its type ties fails with an index error before anything is tied.
UidGroups association_lists(const std::vector<const ir::Operator*>& ops, const std::vector<StatePair>& states);

// The floor an activation puts on the Q of its input's group: 12 under a Sigmoid, 13 under
// a Tanh, one entry per activation in list order. An activation without input fails with
// an index error.
struct ActivationFloor {
    int64_t input_uid;
    int64_t floor;
};
std::vector<ActivationFloor> activation_floors(const std::vector<const ir::Operator*>& ops);

// The first group holding `uid`, else the group of `uid` alone.
std::vector<int64_t> group_of(int64_t uid, const UidGroups& groups);

}  // namespace npu::torch_qsearch
