// The merged operators' host classes, and the table of patterns each d100 compile applies,
// which this module makes for it: a new table per compile, owned by the capsule it hands
// over, its operators made through this module's classes. Host edge.
#pragma once

#include "host/python_host.hpp"
#include "merge_patterns.hpp"

namespace npu::firstgen {

inline constexpr char kMergePatternsCapsule[] = "npu_compiler.d100.ops_join.MergePatternTable";

// One compile's table of merged-operator patterns and the capsule that owns it.
struct CompilePatterns {
    py::object owner = py::none();
    const join::MergePatternTable* table = nullptr;
};

// A new table for one compile, from any module (importing `ops_join` if need be).
inline CompilePatterns new_merge_patterns() {
    py::object capsule = py::module_::import("npu_compiler.d100.ops_join").attr("_new_merge_patterns")();
    void* p = PyCapsule_GetPointer(capsule.ptr(), kMergePatternsCapsule);
    if (!p) throw py::error_already_set();
    return {capsule, static_cast<const join::MergePatternTable*>(p)};
}

void bind_ops_join(py::module_& m);

}  // namespace npu::firstgen
