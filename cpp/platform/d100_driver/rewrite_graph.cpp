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

namespace {

// The Softmax a Log of run-time data reads, or none: the pair the Log's fit cannot compute
// from the Softmax's 16-bit values.
ir::Operator* run_time_softmax_of(firstgen::Operator& op) {
    if (op.type_ != "Log" || op.is_content_prepared() || op.input_links().empty()) return nullptr;
    firstgen::Operator* softmax = firstgen::as_firstgen(op.input_links().front().get());
    if (!softmax || softmax->type_ != "Softmax" || softmax->is_content_prepared()) return nullptr;
    return softmax;
}

// What else reads the Softmax: a model output's mark, or the first other reader.
std::string other_reader_of(const ir::Operator& softmax, const ir::Operator& log) {
    if (softmax.io_type_ == ir::IoRole::Out) return "is a model output too";
    for (const ir::OpRef& reader : softmax.output_links())
        if (reader.get() != &log) return "is read by " + reader->name_ + " too";
    return "";
}

}  // namespace

void refuse_log_of_softmax_without_rules(const CompileRecord& r) {
    const bool fused = r.firstgen.nre && r.firstgen.npu64();
    for (firstgen::Operator* op : listed_operators(r.graph)) {
        ir::Operator* softmax = run_time_softmax_of(*op);
        if (!softmax) continue;
        const std::string pair =
            "[ERROR] " + op->name_ + " Log of the Softmax " + softmax->name_ + " of run-time data ";
        const std::string other = other_reader_of(*softmax, *op);
        if (!other.empty())
            fail(pair + "is not fused, since the Softmax " + other +
                 ": the Softmax's 16-bit values lose the small probabilities the Log reads; read the Log's value "
                 "from tf.nn.log_softmax of the Softmax's input instead (compiled with Config.NRE true, NPU_UNIT "
                 "\"NPU64\")");
        if (fused) continue;  // the rule fused every such pair: none is left
        const std::string unfused =
            r.firstgen.nre ? "with NPU_UNIT \"" + r.firstgen.npu_unit + "\"" : std::string("under MPW");
        fail(pair + "is compiled with NRE only (Config.NRE true, NPU_UNIT \"NPU64\"), whose rule fuses the pair: " +
             unfused + " the Softmax's 16-bit values lose the small probabilities the Log reads");
    }
}

}  // namespace npu::d100
