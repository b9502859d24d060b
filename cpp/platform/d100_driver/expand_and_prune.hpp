// The first-generation compile's steps after the shapes, as a plain pass over its compile
// record: every expansion (the operators it places get their shapes where their inputs had
// none when they were made), the address types, the pruning and the command levels.
// Plain C++.
#pragma once

#include "compile_record.hpp"

namespace npu::d100 {

// zt_expand_ops once for every operator that asks for it, and for every operator an
// expansion places that asks for it (what they place joins the list); then every
// operator's address type; the operators remove_unused_ops names taken out in one pass,
// each spliced out of its neighbours' links, a model output's mark passing to what takes
// its place; then the command levels.
void expand_and_prune(CompileRecord& r);

}  // namespace npu::d100
