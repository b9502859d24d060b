// The current compile's loop frames (OpsBase.FRAMES, frame_table.hpp), from any module; the
// host reads and edits them through a live mapping view (bind_ops_base.cpp). Host edge,
// header-only.
#pragma once

#include "bind_operator_order.hpp"

namespace npu::firstgen {

inline FrameTable& frame_table() { return current_compile_graph().frames(); }

}  // namespace npu::firstgen
