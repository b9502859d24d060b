// The write of a weight's laid-out values (ir::ValueState::lay_out): for the weight store
// of lowering alone (lowering/weight_request.cpp), which lays a weight out into the stream
// of its key and leaves the stream's values as the value every later read sees. Any other
// file (a pass, a fold, another lowering step) reads the values and never lays them out:
// the key below is an incomplete type there, so such a call does not build
// (tests/test_include_layers.py keeps this header to the weight store).
#pragma once

#include "ir/value_state.hpp"

namespace npu::ir {

class LayoutWriteKey {};

}  // namespace npu::ir
