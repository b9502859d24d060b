// The release of an operator's compile-time value (ir::ValueState::release_value): for the
// steps that own the end of a value's life alone (the host's release of a laid-out weight's
// values, host/layout_release_host.hpp; the d100 back end's release after a value's last
// reader; the torch back end's release once the commands are written). A release makes the
// value None for every later read, so a pass that released one early would leave its
// readers nothing: the key below is an incomplete type anywhere else, so such a call does
// not build (tests/test_include_layers.py keeps this header to those files).
#pragma once

#include "ir/value_state.hpp"

namespace npu::ir {

class ValueReleaseKey {};

}  // namespace npu::ir
