#include "rewrite_graph.hpp"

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

}  // namespace npu::d100
