// The first generation's two rewrite rules: a Log of a Softmax, and a LogSoftmax, become
// the fused softmax-and-log operators: on the NPU a before-operator and a main operator
// (OpsSoftmaxAndLogBefore, OpsSoftmaxAndLog), on the MCU one operator
// (OpsSoftmaxAndLogMcu), all named for the matched operator with "(Contain Softmax)" and
// taking the softmax's axis. Plain C++ over the operators' typed links; each check is a
// pattern of the one matcher (pipeline/passes/pattern.hpp), the new operators come from
// a maker the caller gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "firstgen/ops/extra_attrs.hpp"
#include "firstgen/ops/operator.hpp"
#include "ir/operator.hpp"

namespace npu::firstgen::rewrite {

// The operator list the rules rewrite, in list order.
using OperatorList = std::vector<ir::OpRef>;

enum class Rule { SoftmaxAndLog, LogSoftmax };
inline constexpr size_t RULE_COUNT = 2;  // in the order the runner tries them
inline constexpr Rule RULES[RULE_COUNT] = {Rule::SoftmaxAndLog, Rule::LogSoftmax};

// What the rules decide by: they apply only to the NRE variant with a unit of "NPU64";
// `npu_form` (ACT_FUNC_USE_NPU) chooses the NPU form over the MCU form.
struct RuleSettings {
    bool nre = true;
    std::string npu_unit = "NPU64";
    bool npu_form = false;
    bool active() const { return nre && npu_unit == "NPU64"; }
};

// The fused operator classes.
enum class Fused { Before, Main, Mcu };
// The class's host name ("OpsSoftmaxAndLogBefore", "OpsSoftmaxAndLog", "OpsSoftmaxAndLogMcu").
const char* class_name(Fused cls);

// Makes the fused operators: a new operator of `cls` named `name`, whose softmax axis is
// `axis`. The link keeps it alive until the list or a link holds it.
class FusedMaker {
public:
    virtual ~FusedMaker() = default;
    virtual ir::OpRef make(Fused cls, const std::string& name, const ExtraValue& axis) = 0;
};

// One replacement: the operators that left the list (the matched one, and the softmax it
// read, empty where the softmax stays; one operator for a LogSoftmax) and those that took their place (`before` in the
// NPU form only; `fused` the main or the MCU operator, which reads what the softmax read
// and feeds the matched operator's readers).
struct Replacement {
    ir::OpRef matched, softmax, before, fused;
};

// The position of the first operator of `ops` at which `rule` applies, or -1:
// - SoftmaxAndLog: a Log reading a Softmax that feeds that Log alone and is no model
//   output (a Softmax that others read too stays, and so does its Log);
// - LogSoftmax: a LogSoftmax.
// The settings are not read here: the caller asks `RuleSettings::active` first.
int64_t find_match(Rule rule, const OperatorList& ops);

// Rewrites `ops` at `index`, a position `find_match` gave for `rule`: the fused
// operators stand in the list where the softmax stood, the softmax (and the matched Log)
// leave it; in the running order the before-operator is placed right before the matched
// operator and the main or MCU operator right after it, and nothing leaves the order. The
// readers of the softmax's inputs and of the matched operator read the fused ones instead.
// An index that names no match is refused with "[BUG] " before anything changes.
Replacement replace_match(Rule rule, OperatorList& ops, size_t index, bool npu_form, FusedMaker& maker);

// A Log of a Softmax that another operator reads too or that is a model output, which the
// SoftmaxAndLog rule leaves: the first position of one in `ops`, or -1.
int64_t find_log_of_shared_softmax(const OperatorList& ops);

// Rewrites `ops` at `index`, a position `find_log_of_shared_softmax` gave: the fused
// operators compute the Log's value from what the Softmax reads, standing in the list where
// the Log stood (the Log leaves it), placed around the Log in the running order as
// `replace_match` places them; the Softmax stays for its other readers and its output, no
// longer read by the Log. The Log's readers read the fused ones instead. The replacement's
// `softmax` is empty (nothing but the Log left the list). An index that names no such Log
// is refused with "[BUG] " before anything changes.
Replacement replace_log_of_shared_softmax(OperatorList& ops, size_t index, bool npu_form, FusedMaker& maker);

// The two rules as the runner's table (rule_engine.hpp) under one compile's settings:
// neither finds anything unless the settings are active. `replaced` hears of each
// replacement once it is made.
class BuiltInRules {
public:
    BuiltInRules(RuleSettings settings, FusedMaker& maker, std::function<void(const Replacement&)> replaced = {})
        : settings_(std::move(settings)), maker_(maker), replaced_(std::move(replaced)) {}
    size_t size() const { return RULE_COUNT; }
    int64_t check(size_t rule, const OperatorList& ops) const {
        return settings_.active() ? find_match(RULES[rule], ops) : -1;
    }
    void replace(size_t rule, OperatorList& ops, int64_t at);

private:
    RuleSettings settings_;
    FusedMaker& maker_;
    std::function<void(const Replacement&)> replaced_;
};

}  // namespace npu::firstgen::rewrite
