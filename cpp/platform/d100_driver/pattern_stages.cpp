/*
 * Applies a table of pattern rules to one operator list.
 */
#include "pattern_stages.hpp"

namespace npu::d100 {

const std::vector<PatternRule>& merge_rules() {
    static const std::vector<PatternRule>* rules = new std::vector<PatternRule>();
    return *rules;
}

size_t apply_rules(const std::vector<PatternRule>& rules, const std::vector<ir::Operator*>& ops) {
    size_t applied = 0;
    // ops is not refreshed between rules, so a later rule is matched against the same pointers as
    // the first.
    for (const PatternRule& rule : rules)
        for (ir::Operator* op : passes::match_pattern(ops, rule.pattern))
            if (rule.apply(*op)) ++applied;
    return applied;
}

}  // namespace npu::d100
