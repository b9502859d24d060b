#include "rewrite_graph.hpp"

#include "common/errors.hpp"
#include "firstgen/rewrite_rules/rule_engine.hpp"

namespace npu::d100 {

void rewrite_graph(CompileRecord& r, firstgen::rewrite::FusedMaker& maker) {
    firstgen::rewrite::RuleSettings rules{r.firstgen.nre, r.firstgen.npu_unit, false};
    if (!rules.active()) return;
    rules.npu_form = r.firstgen.act_func_use_npu.get();
    OutputMarks& outputs = r.outputs;
    firstgen::rewrite::BuiltInRules table(rules, maker, [&outputs](const firstgen::rewrite::Replacement& done) {
        outputs.removed(*done.matched, done.fused.get());
        outputs.removed(*done.softmax, done.fused.get());
    });
    std::vector<ir::OpRef> rewritten = r.graph.listed();
    firstgen::rewrite::run_rules(table, rewritten);
    r.graph.relist(rewritten);
}

void refuse_log_of_softmax_without_rules(const CompileRecord& r) {
    if (r.firstgen.nre) return;
    firstgen::rewrite::OperatorList run_time;
    for (firstgen::Operator* op : listed_operators(r.graph))
        if (!op->is_content_prepared()) run_time.emplace_back(op);
    const int64_t at = firstgen::rewrite::find_match(firstgen::rewrite::Rule::SoftmaxAndLog, run_time);
    if (at < 0) return;
    const ir::Operator& log = *run_time[static_cast<size_t>(at)];
    fail("[ERROR] " + log.name_ + " Log of the Softmax " + log.input_links().front()->name_ +
         " of run-time data is compiled with NRE only (Config.NRE true, NPU_UNIT \"NPU64\"), whose rule fuses the "
         "pair: under MPW the Softmax's 16-bit values lose the small probabilities the Log reads");
}

}  // namespace npu::d100
