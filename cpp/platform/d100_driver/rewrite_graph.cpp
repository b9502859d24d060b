#include "rewrite_graph.hpp"

#include "common/errors.hpp"
#include "firstgen/rewrite_rules/rule_engine.hpp"

namespace npu::d100 {

namespace {

// The rules the compile runs: first a Log of a Softmax that others read too (the Softmax
// stays for them), then the built-in rules, so that a Softmax whose last Log reader is
// left goes with it into the built-in pair.
class CompileRules {
public:
    CompileRules(const firstgen::rewrite::RuleSettings& settings, firstgen::rewrite::FusedMaker& maker,
                 OutputMarks& outputs)
        : settings_(settings), maker_(maker), outputs_(outputs),
          built_in_(settings, maker, [this](const firstgen::rewrite::Replacement& done) { mark(done); }) {}
    size_t size() const { return 1 + built_in_.size(); }
    int64_t check(size_t rule, const std::vector<ir::OpRef>& ops) const {
        if (rule > 0) return built_in_.check(rule - 1, ops);
        return settings_.active() ? firstgen::rewrite::find_log_of_shared_softmax(ops) : -1;
    }
    void replace(size_t rule, std::vector<ir::OpRef>& ops, int64_t at) {
        if (rule > 0) return built_in_.replace(rule - 1, ops, at);
        mark(firstgen::rewrite::replace_log_of_shared_softmax(ops, static_cast<size_t>(at), settings_.npu_form,
                                                              maker_));
    }

private:
    // a model output's mark on an operator taken out passes to the operator in its place
    void mark(const firstgen::rewrite::Replacement& done) {
        outputs_.removed(*done.matched, done.fused.get());
        if (done.softmax) outputs_.removed(*done.softmax, done.fused.get());
    }

    firstgen::rewrite::RuleSettings settings_;
    firstgen::rewrite::FusedMaker& maker_;
    OutputMarks& outputs_;
    firstgen::rewrite::BuiltInRules built_in_;
};

}  // namespace

void rewrite_graph(CompileRecord& r, firstgen::rewrite::FusedMaker& maker) {
    firstgen::rewrite::RuleSettings rules{r.firstgen.nre, r.firstgen.npu_unit, false};
    if (!rules.active()) return;
    rules.npu_form = r.firstgen.act_func_use_npu.get();
    CompileRules table(rules, maker, r.outputs);
    std::vector<ir::OpRef> rewritten = r.graph.listed();
    firstgen::rewrite::run_rules(table, rewritten);
    r.graph.relist(rewritten);
}

namespace {

// The Softmax a Log of run-time data reads, or none: the pair the Log's fit cannot compute
// from the Softmax's 16-bit values.
ir::Operator* run_time_softmax_of(firstgen::Operator& op) {
    if (op.type_ != "Log" || op.is_content_prepared() || op.input_links().empty()) return nullptr;
    firstgen::Operator* softmax = firstgen::as_firstgen(op.input_links().front().get());
    if (!softmax || softmax->type_ != "Softmax" || softmax->is_content_prepared()) return nullptr;
    return softmax;
}

}  // namespace

void refuse_log_of_softmax_without_rules(const CompileRecord& r) {
    if (r.firstgen.nre && r.firstgen.npu64()) return;  // the rules fused every such pair: none is left
    for (firstgen::Operator* op : listed_operators(r.graph)) {
        ir::Operator* softmax = run_time_softmax_of(*op);
        if (!softmax) continue;
        const std::string unfused =
            r.firstgen.nre ? "with NPU_UNIT \"" + r.firstgen.npu_unit + "\"" : std::string("under MPW");
        fail("[ERROR] " + op->name_ + " Log of the Softmax " + softmax->name_ +
             " of run-time data is compiled with NRE only (Config.NRE true, NPU_UNIT \"NPU64\"), whose rule "
             "fuses the pair: " + unfused + " the Softmax's 16-bit values lose the small probabilities the Log reads");
    }
}

}  // namespace npu::d100
