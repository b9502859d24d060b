#include "scale_tuning.hpp"

#include "common/errors.hpp"

namespace npu::scale_calib {

namespace {

enum class Rule { AllButLastAndSelf, InputAndSelf };

struct TypeRule {
    std::vector<const char*> types;
    Rule rule;
};

// The sources in the order their associations are appended.
const std::vector<TypeRule>& type_rules() {
    static const std::vector<TypeRule> table = {
        {{"Concat", "ConcatV2"}, Rule::AllButLastAndSelf},
        {{"StridedSlice"}, Rule::InputAndSelf},
        {{"Split"}, Rule::InputAndSelf},
        {{"Slice"}, Rule::InputAndSelf},
        {{"Pad"}, Rule::InputAndSelf},
        {{"Transpose"}, Rule::InputAndSelf},
        {{"Identity", "Reshape", "Squeeze", "ExpandDims", "Enter", "Exit", "NextIteration"}, Rule::InputAndSelf},
        {{"Relu"}, Rule::InputAndSelf},
        {{"Copy", "copy"}, Rule::InputAndSelf},
    };
    return table;
}

// The operator module types its copies "copy": the copies behind the model's outputs
// ("separate_out") stand for what they copy and take part; the copies that convert the
// fp16 inputs ("in") are converters, which no rule ties to the input they convert.
bool takes_part(const TuneOp& op) { return op.type != "copy" || op.io_type == "separate_out"; }

bool has_type(const TypeRule& r, const TuneOp& op) {
    for (const char* t : r.types)
        if (op.type == t) return takes_part(op);
    return false;
}

}  // namespace

UidGroups scale_associations(const std::vector<TuneOp>& ops, const std::vector<std::pair<int64_t, int64_t>>& state_pairs) {
    UidGroups associations;
    for (const auto& pair : state_pairs) associations.push_back({pair.first, pair.second});
    for (const TypeRule& rule : type_rules())
        for (const TuneOp& op : ops) {
            if (!has_type(rule, op)) continue;
            std::vector<int64_t> uids;
            if (rule.rule == Rule::AllButLastAndSelf) {
                if (!op.inputs.empty()) uids.assign(op.inputs.begin(), op.inputs.end() - 1);
            } else {
                if (op.inputs.empty()) fail_index("[ERROR] " + op.type + " operator " + op.name + " has no input");
                uids.push_back(op.inputs.front());
            }
            uids.push_back(op.uid);
            associations.push_back(std::move(uids));
        }
    return merge_sublists(associations);
}

}  // namespace npu::scale_calib
