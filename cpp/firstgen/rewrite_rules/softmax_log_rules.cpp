#include "softmax_log_rules.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "pipeline/passes/pattern.hpp"

namespace npu::firstgen::rewrite {

namespace {

const passes::Pattern& pattern_of(Rule rule) {
    static const passes::Pattern* log_of_softmax =
        new passes::Pattern(passes::Pattern::node("Log", {passes::Pattern::leaf("Softmax")}));
    static const passes::Pattern* log_softmax = new passes::Pattern(passes::Pattern::leaf("LogSoftmax"));
    return rule == Rule::SoftmaxAndLog ? *log_of_softmax : *log_softmax;
}

// The softmax whose inputs and axis the fused operators take over: the Log's input, or
// the LogSoftmax itself.
ir::Operator& softmax_of(Rule rule, ir::Operator& matched) {
    return rule == Rule::SoftmaxAndLog ? *matched.input_links().front() : matched;
}

// Whether the operator matches `rule` in full: the pattern and, for a Log of a Softmax,
// a Softmax that feeds nothing else and carries no model output, so that taking it out
// takes nothing from another reader.
bool matches(Rule rule, ir::Operator& op) {
    if (!pattern_of(rule).matches(op)) return false;
    if (rule == Rule::LogSoftmax) return true;
    const ir::Operator& softmax = softmax_of(rule, op);
    const std::vector<ir::OpRef>& readers = softmax.output_links();
    return softmax.io_type_ != ir::IoRole::Out && !readers.empty() &&
           std::all_of(readers.begin(), readers.end(), [&op](const ir::OpRef& r) { return r == &op; });
}

size_t position_in(const OperatorList& ops, const ir::Operator& op) {
    const auto it = std::find(ops.begin(), ops.end(), &op);
    if (it == ops.end()) fail("[BUG] " + op.name_ + " is not in the operator list the rewrite rules rewrite");
    return static_cast<size_t>(it - ops.begin());
}

// The distinct operators the softmax reads, in input order: each is a producer whose
// link to the softmax the fused operators take over.
std::vector<ir::Operator*> producers_of(const ir::Operator& softmax) {
    std::vector<ir::Operator*> out;
    for (const ir::OpRef& in : softmax.input_links())
        if (std::find(out.begin(), out.end(), in.get()) == out.end()) out.push_back(in.get());
    for (ir::Operator* producer : out) {
        const std::vector<ir::OpRef>& readers = producer->output_links();
        if (std::find(readers.begin(), readers.end(), &softmax) == readers.end())
            fail("[BUG] " + softmax.name_ + " is not among the readers of its input " + producer->name_);
    }
    return out;
}

}  // namespace

const char* class_name(Fused cls) {
    switch (cls) {
        case Fused::Before: return "OpsSoftmaxAndLogBefore";
        case Fused::Main: return "OpsSoftmaxAndLog";
        case Fused::Mcu: return "OpsSoftmaxAndLogMcu";
    }
    return "";
}

int64_t find_match(Rule rule, const OperatorList& ops) {
    for (size_t i = 0; i < ops.size(); ++i)
        if (matches(rule, *ops[i])) return static_cast<int64_t>(i);
    return -1;
}

Replacement replace_match(Rule rule, OperatorList& ops, size_t index, bool npu_form, FusedMaker& maker) {
    if (index >= ops.size()) fail_index("[BUG] the rewrite rules have no operator at position " + std::to_string(index));
    Operator& matched = firstgen_operator(*ops[index]);
    if (!matches(rule, matched))
        fail("[BUG] " + matched.name_ + " is no place where the " +
             (rule == Rule::SoftmaxAndLog ? "Log of a Softmax" : "LogSoftmax") + " rule applies");
    Operator& softmax = firstgen_operator(softmax_of(rule, matched));
    // every look-up first: a refusal leaves the list and the links as they were
    const std::vector<ir::Operator*> producers = producers_of(softmax);
    position_in(ops, softmax);
    position_in(ops, matched);

    const std::string name = matched.name_ + "(Contain Softmax)";
    const ExtraValue axis = softmax.extra_attr("axis");
    Replacement done{ir::OpRef(&matched), ir::OpRef(&softmax), {}, {}};
    if (npu_form) {
        done.before = maker.make(Fused::Before, name, axis);
        done.fused = maker.make(Fused::Main, name, axis);
    } else {
        done.fused = maker.make(Fused::Mcu, name, axis);
    }
    Operator& fused = firstgen_operator(*done.fused);
    Operator* before = done.before ? &firstgen_operator(*done.before) : nullptr;

    if (before) before->place_in_order(&matched, Position::Before);
    fused.place_in_order(&matched, Position::After);

    fused.input_links() = softmax.input_links();
    if (before) fused.input_links().emplace_back(before);
    fused.output_links() = matched.output_links();
    if (before) {
        before->input_links() = softmax.input_links();
        before->output_links() = {ir::OpRef(&fused)};
    }
    for (ir::Operator* producer : producers) {
        std::vector<ir::OpRef>& readers = producer->output_links();
        *std::find(readers.begin(), readers.end(), &softmax) = ir::OpRef(&fused);
        if (before) readers.emplace_back(before);
    }
    for (const ir::OpRef& reader : matched.output_links())
        for (ir::OpRef& link : reader->input_links())
            if (link == &matched) link = ir::OpRef(&fused);

    const auto at = ops.begin() + static_cast<std::ptrdiff_t>(position_in(ops, softmax));
    const auto after_before = before ? ops.insert(at, ir::OpRef(before)) + 1 : at;
    *after_before = ir::OpRef(&fused);  // in the softmax's place
    if (rule == Rule::SoftmaxAndLog) ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(position_in(ops, matched)));
    return done;
}

void BuiltInRules::replace(size_t rule, OperatorList& ops, int64_t at) {
    const Replacement done = replace_match(RULES[rule], ops, static_cast<size_t>(at), settings_.npu_form, maker_);
    if (replaced_) replaced_(done);
}

}  // namespace npu::firstgen::rewrite
