// The first-generation compile's rewrite rules as a plain pass over its compile record.
// Plain C++; the host edge gives the maker of the fused operators (the operator module's
// classes).
#pragma once

#include "compile_record.hpp"
#include "firstgen/rewrite_rules/softmax_log_rules.hpp"

namespace npu::d100 {

// Under NRE with NPU_UNIT "NPU64", the rewrite rules on the list, their fused operators
// made by `maker`, in the NPU form when ACT_FUNC_USE_NPU says so: first a Log of a Softmax
// that another operator reads too or that is a model output becomes the fused operators
// over the Softmax's input, the Softmax staying for its other readers; then the built-in
// rules (a Log of a Softmax that feeds it alone, then a LogSoftmax). A model output's mark
// on an operator a rule takes out passes to the operator that takes its place.
void rewrite_graph(CompileRecord& r, firstgen::rewrite::FusedMaker& maker);

// Refuses in one "[ERROR] " line, naming both, the first Log of a Softmax of run-time data
// that no rule fused: under MPW, or NRE with NPU_UNIT "NPU32", where the rules do not run.
// The Softmax keeps its values in 16 bits, whose smallest probabilities the Log cannot read
// back (0 below 6e-8, its fit clamped below e^-10), so the two compile to values far from
// TensorFlow's (-inf, or off by units). A LogSoftmax of run-time data is refused likewise
// when it is placed.
void refuse_log_of_softmax_without_rules(const CompileRecord& r);

}  // namespace npu::d100
