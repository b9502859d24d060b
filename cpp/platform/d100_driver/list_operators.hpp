// The first-generation compile's list and its shapes as plain passes over its compile
// graph: the operators the graph builder made, listed and placed with the model's
// interface (its inputs' shapes and fed values, its outputs), and the sweeps that settle
// every operator's shape, readiness and content. Plain C++: the driver's host edge reads
// the interface once and hands it over.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "firstgen/ops/compile_graph.hpp"
#include "firstgen/ops/operator.hpp"
#include "ir/value_state.hpp"
#include "output_marks.hpp"
#include "pipeline/passes/settings.hpp"

namespace npu::d100 {

// The model's interface as the compile takes it: an input's shape by its name (none for a
// name it does not give), the outputs in the order they are named, and the data fed to an
// input while compiling (none when `fed` is empty or gives none).
struct ModelInterface {
    std::function<std::optional<ir::Shape>(const std::string&)> input_shape;
    std::vector<std::string> outputs;
    std::function<std::optional<ir::Bulk>(const std::string&)> fed;
};

// The list becomes `built` (the graph builder's operators, in its order), each placed in
// the running order; the Placeholders are the model's inputs ("[ERROR] " for one whose shape
// the interface does not give), the first operator of each output's name carries its mark;
// each input takes its shape and fed data. Returns the marks.
OutputMarks list_operators(firstgen::FirstGenCompile& g, const std::vector<firstgen::Operator*>& built,
                           const ModelInterface& io);

// gen_shape, is_ready and prepare_content over the list in order until every operator
// answers; a sweep that settles nothing more names the operators left ("[ERROR] ").
void settle_listed(firstgen::FirstGenCompile& g, const passes::Settings& s);

}  // namespace npu::d100
