/*
 * Derives uid lists and Q floors from operators it only reads. A static table maps operator types
 * to a kind of tie, and association_lists walks it to emit raw lists, which tune_Q merges before
 * group_of searches them. Floors are gathered separately because tune_Q applies them after each
 * group has dropped to its smallest Q; applied earlier, a raised Q could be lowered again.
 */
#include "q_associations.hpp"

#include <algorithm>
#include <string>

#include "common/errors.hpp"

namespace npu::torch_qsearch {

namespace {

enum class Tie { BothOperands, FirstInputAndSelf, AllInputsAndSelf };

struct TieRule {
    std::vector<const char*> types;
    Tie tie;
};

// In the order the lists are gathered: element-wise operands, reductions, joins, slices,
// permutes, shape views, activations that keep the range's sign, copies, split pieces.
const std::vector<TieRule>& tie_rules() {
    static const std::vector<TieRule> table = {
        {{"Add", "Sub"}, Tie::BothOperands},
        {{"ReduceSum"}, Tie::FirstInputAndSelf},
        {{"Concat"}, Tie::AllInputsAndSelf},
        {{"FusedSlice"}, Tie::FirstInputAndSelf},
        {{"Permute"}, Tie::FirstInputAndSelf},
        {{"Reshape", "Squeeze", "UnSqueeze"}, Tie::FirstInputAndSelf},
        {{"Relu"}, Tie::FirstInputAndSelf},
        {{"Copy"}, Tie::FirstInputAndSelf},
        {{"SubSplit", "Split"}, Tie::FirstInputAndSelf},
    };
    return table;
}

bool has_type(const TieRule& rule, const std::string& type) {
    return std::any_of(rule.types.begin(), rule.types.end(), [&](const char* t) { return type == t; });
}

int64_t input_uid(const ir::Operator& op, size_t k) {
    const std::vector<ir::Operator*> inputs = op.input_operators();
    if (inputs.size() <= k) fail_index("list index out of range");
    return inputs[k]->uid;
}

std::vector<int64_t> tie_of(const ir::Operator& op, Tie tie) {
    switch (tie) {
        // An Add with uid 9 over inputs 4 and 5 gives {4, 5}: its own uid stays out, so this list
        // does not tie its result.
        case Tie::BothOperands: return {input_uid(op, 0), input_uid(op, 1)};
        case Tie::FirstInputAndSelf: return {input_uid(op, 0), op.uid};
        // Inputs 4 and 5 of operator 9 give {4, 5, 9}. Without inputs the list is just {9}, where
        // the other ties fail with an index error.
        case Tie::AllInputsAndSelf: {
            std::vector<int64_t> uids;
            for (const ir::Operator* in : op.input_operators()) uids.push_back(in->uid);
            uids.push_back(op.uid);
            return uids;
        }
    }
    return {};
}

}  // namespace

UidGroups association_lists(const std::vector<const ir::Operator*>& ops, const std::vector<StatePair>& states) {
    UidGroups lists;
    for (const StatePair& pair : states) lists.push_back({pair.first->uid, pair.second->uid});
    for (const TieRule& rule : tie_rules())
        for (const ir::Operator* op : ops)
            if (has_type(rule, op->type_)) lists.push_back(tie_of(*op, rule.tie));
    return lists;
}

std::vector<ActivationFloor> activation_floors(const std::vector<const ir::Operator*>& ops) {
    std::vector<ActivationFloor> floors;
    for (const ir::Operator* op : ops) {
        const bool sigmoid = op->type_ == "Sigmoid";
        if (!sigmoid && op->type_ != "Tanh") continue;
        floors.push_back({input_uid(*op, 0), sigmoid ? int64_t{12} : int64_t{13}});
    }
    return floors;
}

std::vector<int64_t> group_of(int64_t uid, const UidGroups& groups) {
    // The search stops at the first match, so groups must be merged beforehand: with {1, 2} and
    // {2, 3} left apart, uid 2 would miss 3.
    for (const auto& group : groups)
        if (std::find(group.begin(), group.end(), uid) != group.end()) return group;
    return {uid};
}

}  // namespace npu::torch_qsearch
