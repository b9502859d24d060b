// The one weight store every front end's weight layouts write through: the IR's value
// fields (lower::ValueWeights), the lines a layout prints going to the host's standard
// output in order with the host's own prints. Host edge, header-only.
#pragma once

#include "host/python_host.hpp"
#include "lowering/weight_request.hpp"

namespace npu::lower {

inline WeightStore& host_value_weights() {
    static ValueWeights store(print_line);
    return store;
}

}  // namespace npu::lower
