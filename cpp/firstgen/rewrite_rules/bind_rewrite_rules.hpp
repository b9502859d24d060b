// The rewrite rules' host classes. Host edge.
#pragma once

#include "host/python_host.hpp"

namespace npu::firstgen::rewrite {

// `GraphReplaceManagement` (`RULES`, `AddRule`, the runner over a host list and its `run`),
// `RuleSoftmaxAndLog` and `RuleLogSoftmax` (`check`, `repalce`), the two rules registered
// in that order.
void bind_rewrite_rules(py::module_& m);

}  // namespace npu::firstgen::rewrite
