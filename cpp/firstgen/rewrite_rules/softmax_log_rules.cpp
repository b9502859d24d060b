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

namespace {

// Makes the fused operators in place of `matched`, which reads `softmax`'s value (or is
// it), and links them: they read what the softmax reads (the main operator the
// before-operator too) and feed `matched`'s readers; in the running order the
// before-operator stands right before `matched` and the main or MCU operator right after
// it. The producers' links to the softmax pass to the main or MCU operator, or, where the
// softmax stays (`keep_softmax`), the producers read into the fused operators besides it.
Replacement make_and_link(Operator& matched, Operator& softmax, const std::vector<ir::Operator*>& producers,
                          bool keep_softmax, bool npu_form, FusedMaker& maker) {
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
        if (keep_softmax)
            readers.emplace_back(&fused);
        else
            *std::find(readers.begin(), readers.end(), &softmax) = ir::OpRef(&fused);
        if (before) readers.emplace_back(before);
    }
    for (const ir::OpRef& reader : matched.output_links())
        for (ir::OpRef& link : reader->input_links())
            if (link == &matched) link = ir::OpRef(&fused);
    return done;
}

// Puts the fused operators of `done` in the list at `at`, in the place of the operator there.
void stand_in(OperatorList& ops, size_t at, const Replacement& done) {
    const auto place = ops.begin() + static_cast<std::ptrdiff_t>(at);
    const auto after_before = done.before ? ops.insert(place, done.before) + 1 : place;
    *after_before = done.fused;
}

// Whether `op` is a Log of a Softmax that another operator reads too or that is a model
// output, the Log among the Softmax's readers.
bool is_log_of_shared_softmax(ir::Operator& op) {
    if (!pattern_of(Rule::SoftmaxAndLog).matches(op) || matches(Rule::SoftmaxAndLog, op)) return false;
    const std::vector<ir::OpRef>& readers = op.input_links().front()->output_links();
    return std::find(readers.begin(), readers.end(), &op) != readers.end();
}

}  // namespace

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

    const Replacement done = make_and_link(matched, softmax, producers, false, npu_form, maker);
    stand_in(ops, position_in(ops, softmax), done);  // in the softmax's place
    if (rule == Rule::SoftmaxAndLog) ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(position_in(ops, matched)));
    return done;
}

int64_t find_log_of_shared_softmax(const OperatorList& ops) {
    for (size_t i = 0; i < ops.size(); ++i)
        if (is_log_of_shared_softmax(*ops[i])) return static_cast<int64_t>(i);
    return -1;
}

Replacement replace_log_of_shared_softmax(OperatorList& ops, size_t index, bool npu_form, FusedMaker& maker) {
    if (index >= ops.size()) fail_index("[BUG] the rewrite rules have no operator at position " + std::to_string(index));
    Operator& log = firstgen_operator(*ops[index]);
    if (!is_log_of_shared_softmax(log))
        fail("[BUG] " + log.name_ + " is no Log of a Softmax that another operator reads too or that is a model output");
    Operator& softmax = firstgen_operator(*log.input_links().front());
    const std::vector<ir::Operator*> producers = producers_of(softmax);
    position_in(ops, softmax);

    Replacement done = make_and_link(log, softmax, producers, true, npu_form, maker);
    std::vector<ir::OpRef>& readers = softmax.output_links();
    readers.erase(std::remove(readers.begin(), readers.end(), &log), readers.end());
    stand_in(ops, index, done);  // in the Log's place
    done.softmax = {};
    return done;
}

void BuiltInRules::replace(size_t rule, OperatorList& ops, int64_t at) {
    const Replacement done = replace_match(RULES[rule], ops, static_cast<size_t>(at), settings_.npu_form, maker_);
    if (replaced_) replaced_(done);
}

}  // namespace npu::firstgen::rewrite
