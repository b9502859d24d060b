// The counts a driver reports of a compile's operators, plain C++ over the IR: the
// operators per type, the weight values and the operations (FLOPs) of the model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ir/operator.hpp"

namespace npu::driver {

// "<type> = <count>" per operator type, in the order the types first appear.
std::vector<std::string> statistics_lines(const std::vector<ir::Operator*>& ops);
// The sum of every operator's FLOPs (get_flops) and of its weight values (get_weights_num).
int64_t flops_total(const std::vector<ir::Operator*>& ops);
int64_t weights_total(const std::vector<ir::Operator*>& ops);

}  // namespace npu::driver
