#include "constant_layouts.hpp"

#include <algorithm>
#include <cstdint>

#include "common/shape_math.hpp"

namespace npu::torch_driver {

std::string unused_name(std::string base, const std::function<bool(const std::string&)>& taken) {
    while (taken(base)) base += "_";
    return base;
}

bool reads_own_layout(const std::string& type, const std::vector<int64_t>& read, const std::vector<int64_t>& computed) {
    static const std::set<std::string> arithmetic{"Add", "Sub", "Mul", "Div"};
    if (!arithmetic.count(type)) return false;
    if (count_at_least_one(read) != count_at_least_one(computed)) return true;
    // the same values of a higher rank (3 or 4): the layout permute of the other operand's
    // rank applies to them, which the computed value's own shape does not take
    return read.size() != computed.size() && read.size() >= 3;
}

ConstantInputs constant_inputs(const std::string& type) {
    static const std::set<std::string> products{"Linear",          "MatMul",          "Conv2d",          "Conv1d",
                                                "DepthwiseConv2d", "DepthwiseConv1d", "TransposedConv2d"};
    if (products.count(type)) return {1, 3, false};
    if (type == "TempBatchNorm") return {1, 5, true};
    if (type == "Gru") return {2, SIZE_MAX, false};  // every layer's weights and biases
    if (type == "PRelu") return {1, 2, false};       // the slopes
    return {};
}

void ComputedProducers::note(const std::string& name, const std::string& type, std::vector<std::string> inputs) {
    producers_[name] = Producer{type, std::move(inputs)};
}

bool ComputedProducers::computes_nothing(const std::string& name) {
    auto known = nothing_.find(name);
    if (known != nothing_.end()) return known->second;
    nothing_[name] = false;  // a name read again on its own chain answers no
    auto it = producers_.find(name);
    bool nothing = false;
    if (it != producers_.end()) {
        const Producer& op = it->second;
        nothing = op.type == "TempSlice" || op.type == "Concat";
        for (const std::string& n : op.inputs)
            if (!nothing) nothing = is_computed_(n) && computes_nothing(n);
    }
    return nothing_[name] = nothing;
}

bool ComputedProducers::hold_values(const std::vector<std::string>& inputs) {
    return std::none_of(inputs.begin(), inputs.end(),
                        [this](const std::string& n) { return is_computed_(n) && computes_nothing(n); });
}

}  // namespace npu::torch_driver
