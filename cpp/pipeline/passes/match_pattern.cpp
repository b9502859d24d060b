/*
 * Builds small trees of operator types and collects the operators at which such a tree matches,
 * comparing from the root down through the inputs.
 */
#include "pattern.hpp"

namespace npu::passes {

Pattern Pattern::node(const std::string& alternatives, std::vector<Pattern> inputs) {
    Pattern p(Kind::Node);
    size_t start = 0;
    while (true) {
        const size_t bar = alternatives.find('|', start);
        // For "A|B" the bar is at 1: substr(0, 1) gives A, then start 2 takes B to the end.
        p.types_.push_back(alternatives.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    p.inputs_ = std::move(inputs);
    return p;
}

Pattern Pattern::leaf(std::string type) {
    if (type == "*") return Pattern(Kind::Any);
    Pattern p(Kind::Type);
    p.types_.push_back(std::move(type));
    return p;
}

bool Pattern::matches(const ir::Operator& op) const {
    switch (kind_) {
        case Kind::Any: return true;
        case Kind::Nothing: return false;
        // A leaf compares the type alone, whatever the operator reads.
        case Kind::Type: return op.type_ == types_.front();
        case Kind::Node: break;
    }
    bool typed = false;
    for (const std::string& t : types_) typed = typed || op.type_ == t;
    if (!typed) return false;
    const std::vector<ir::Operator*> inputs = op.input_operators();
    // Inputs are matched by count and position, so the same inputs in swapped order can fail.
    if (inputs.size() != inputs_.size()) return false;
    for (size_t i = 0; i < inputs.size(); ++i)
        if (!inputs[i] || !inputs_[i].matches(*inputs[i])) return false;
    return true;
}

std::vector<ir::Operator*> match_pattern(const std::vector<ir::Operator*>& ops, const Pattern& pattern) {
    std::vector<ir::Operator*> out;
    // Matches may overlap, since nothing marks an operator as taken.
    for (ir::Operator* op : ops)
        if (pattern.matches(*op)) out.push_back(op);
    return out;
}

}  // namespace npu::passes
