// Compile contexts for the weight-layout tests of every stage: the matrix multiplies
// compressed, nothing excluded or printed, the MAC unit and the compression limit given.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lowering/compile_context.hpp"

namespace graph_test {

inline std::shared_ptr<npu::lower::CompileContext> compressing_matmuls(int64_t mac_unit, int64_t limit) {
    auto c = std::make_shared<npu::lower::CompileContext>();
    c->weights.compress_conv2d = false;
    c->weights.compress_matmul = true;
    c->weights.excluded = std::vector<std::string>{};
    c->weights.conv2d_excluded = std::vector<std::string>{};
    c->weights.mac_unit = mac_unit;
    c->weights.compress_limit = limit;
    c->weights.print_weights = false;
    return c;
}

}  // namespace graph_test
