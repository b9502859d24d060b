// One first-generation compile as its plain passes take it: the compile graph (its
// operator list, running order, ledger and the parts its operators write into), the
// settings read at the driver's entry, the model outputs' marks and the compile's own
// table of merged-operator patterns. Host objects (the
// loaded graph, the image's directory, the parcel) stay at the module's edge, in the
// driver's state. Plain C++.
#pragma once

#include <vector>

#include "firstgen/native_cmdlib/compile_settings.hpp"
#include "firstgen/ops/compile_graph.hpp"
#include "firstgen/ops/operator.hpp"
#include "firstgen/ops/placement_log.hpp"
#include "firstgen/ops_join/merge_patterns.hpp"
#include "output_marks.hpp"
#include "pipeline/passes/settings.hpp"

namespace npu::d100 {

struct CompileRecord {
    firstgen::FirstGenCompile& graph;
    const passes::Settings& settings;
    const firstgen::CompileSettings& firstgen;
    OutputMarks& outputs;
    // false (npuc): the operators' values go once nothing reads them any more
    bool keep_graph = true;
    // the running order the sequencer walked, which the group plan right after it takes
    // over (nothing edits the list or the order between the two passes); empty otherwise
    std::vector<firstgen::Operator*>& sequenced;
    // the merged-operator patterns this compile tries, in order (made for it with its
    // graph; none: no idiom merges)
    const firstgen::join::MergePatternTable* merge_patterns = nullptr;
};

// The listed operators, in list order.
std::vector<firstgen::Operator*> listed_operators(const firstgen::FirstGenCompile& graph);
// The listed operators in the running order (OPS_SEQUENCE).
std::vector<firstgen::Operator*> in_running_order(const firstgen::FirstGenCompile& graph);

// The operators a step places in the order while this lives. `placed` gives them in the
// order they were placed; each one placed right after a model output that it reads has
// taken that output's mark over (OutputMarks).
class Placements {
public:
    explicit Placements(CompileRecord& r) : noted_(r.graph.placements()), outputs_(r.outputs) {}
    std::vector<firstgen::Operator*> placed();

private:
    firstgen::PlacementsNoted noted_;
    OutputMarks& outputs_;
};

}  // namespace npu::d100
