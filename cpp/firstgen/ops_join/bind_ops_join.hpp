// The merged operators' host classes and the table of patterns the d100 driver applies,
// which this module hands out (shared_instance_host.hpp). Host edge.
#pragma once

#include "host/python_host.hpp"
#include "host/shared_instance_host.hpp"
#include "merge_patterns.hpp"

namespace npu::firstgen {

inline constexpr SharedInstance<join::MergePatternTable> kMergePatterns{
    "npu_compiler.d100.ops_join", "_merge_patterns", "npu_compiler.d100.ops_join.MergePatternTable"};

void bind_ops_join(py::module_& m);

}  // namespace npu::firstgen
