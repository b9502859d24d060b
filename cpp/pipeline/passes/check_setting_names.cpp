/*
 * Refuses settings that name weights or operators the compile does not have. Both checks gather
 * the known names and pass them to refuse_unknown_names, which compares them and builds one
 * message listing the unknown names beside the known ones.
 */
#include <string>
#include <unordered_set>
#include <vector>

#include "common/errors.hpp"
#include "common/quoted_text.hpp"
#include "lowering/compile_context.hpp"
#include "passes.hpp"

namespace npu::passes {
namespace {

// How many names a refusal lists of those the compile has.
constexpr size_t LISTED_NAMES = 12;

// With at_most 12, 14 names give twelve quoted ones and then ", ... (14 in all)"; an empty list
// gives "none".
std::string quoted_list(const std::vector<std::string>& names, size_t at_most) {
    std::string out;
    for (size_t i = 0; i < names.size() && i < at_most; ++i)
        out += (out.empty() ? "\"" : ", \"") + escaped(names[i], '"') + "\"";
    if (names.size() > at_most) out += ", ... (" + std::to_string(names.size()) + " in all)";
    return out.empty() ? std::string("none") : out;
}

}  // namespace

void refuse_unknown_names(const std::string& setting, const std::vector<std::string>& given,
                          const std::vector<std::string>& known, const char* what, const char* listed_as) {
    // The set serves the lookups, while the message is built from the vectors and so keeps their
    // order. All unknown names are collected before failing, so one run reports them together.
    const std::unordered_set<std::string> known_set(known.begin(), known.end());
    std::vector<std::string> unknown;
    for (const std::string& name : given)
        if (!known_set.count(name)) unknown.push_back(name);
    if (unknown.empty()) return;
    fail("[ERROR] " + setting + " names no " + what + ": " + quoted_list(unknown, LISTED_NAMES) + "; " + listed_as +
         " " + quoted_list(known, LISTED_NAMES));
}

void check_named_weights(const ir::CompileGraph& g) {
    const ir::GraphContext* held = g.context();
    if (!held) return;
    // The cast is not checked at run time: a context held by the graph must be a
    // lower::CompileContext. A graph without one returned above, with nothing to compare.
    const lower::WeightSettings& w = static_cast<const lower::CompileContext&>(*held).weights;
    for (const lower::NamedWeights& setting : w.named)
        refuse_unknown_names(setting.setting, setting.names, w.looked_up->seen(), "weight of the compile",
                             "the compile's weights are");
}

void check_named_operators(const ir::CompileGraph& g, const std::string& setting,
                           const std::vector<std::string>& names) {
    // An empty setting skips the walk over the whole graph.
    if (names.empty()) return;
    // each name once, in the order's order (an output's copy may share its operator's name)
    std::vector<std::string> known;
    std::unordered_set<std::string> listed;
    for (const ir::Operator* op : g.order())
        if (listed.insert(op->name_).second) known.push_back(op->name_);
    refuse_unknown_names(setting, names, known, "operator of the compile", "the compile's operators are");
}

}  // namespace npu::passes
