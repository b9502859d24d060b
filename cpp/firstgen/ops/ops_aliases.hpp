// The aliasing bases: OpsRefBase (an operator whose output lives in another operator's
// memory, its values read through that operator once it aliases it) and OpsRefSkipBase
// (the pass-through operators Identity, Print, Assert, StopGradient and the loop
// operators, which stand for their first input and write nothing). Host edge.
#pragma once

#include "bind_operator.hpp"

namespace npu::firstgen {

using OpsBase = Operator;

class OpsRefBase : public OpsBase {
public:
    using OpsBase::OpsBase;
};

class OpsRefSkipBase : public OpsRefBase {
public:
    using OpsRefBase::OpsRefBase;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_prepared_addr() override;
    void calc_common_addr(py::object need_append) override;
};

// The output part of the aliased operator's address record, taken over with no common and
// no NPU region of its own (pass-through operators and views).
void take_over_output_region(Operator& op);

}  // namespace npu::firstgen
