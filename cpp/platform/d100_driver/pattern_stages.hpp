// The first generation's merged-operator patterns, which read shapes and contents (the
// rewrite rules, which run before any shape, are firstgen/rewrite_rules'). Each rule is a
// pattern of the one matcher (pipeline/passes/pattern.hpp) and the step that applies at
// an operator it matches. Plain C++; a rule joins the table when its family lands, and
// until then the table is empty and its stage leaves the compile as it is.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "compile_record.hpp"
#include "ir/operator.hpp"
#include "pipeline/passes/pattern.hpp"

namespace npu::d100 {

struct PatternRule {
    std::string name;
    passes::Pattern pattern;
    // Rewrites the graph at `op`, which the pattern matched; false when it leaves it as it is.
    std::function<bool(ir::Operator& op)> apply;
};

const std::vector<PatternRule>& merge_rules();

// Each rule of `rules` in turn at every operator of `ops` its pattern matches, in order;
// how many applications changed the graph.
size_t apply_rules(const std::vector<PatternRule>& rules, const std::vector<ir::Operator*>& ops);

// The merged-operator patterns of the record, each in its order offered every operator of
// the list as it stood before that pattern (the members looked up in the list as the
// merges before left it): an idiom that merges leaves the list, the order, its neighbours'
// links and alias lists, its readers, aliases and a model output's mark passing to the
// operator that stands for it, and what the merge made joins the list; a reader of a
// merged operator that stood before it in the order moves right behind it, with what it
// feeds. How many idioms merged.
size_t merge_idioms(CompileRecord& r);

// Every Add that can merge into the convolution before it becomes one merged operator: the
// pair leaves the list and the order (the merged one has their neighbours' links), and a
// model output's mark on the Add passes to the merged operator. How many merged.
size_t merge_adds(CompileRecord& r);

}  // namespace npu::d100
