// The aliasing bases: OpsRefBase (an operator whose output lives in another operator's
// memory, its values read through that operator once it aliases it) and OpsRefSkipBase
// (the pass-through operators Identity, Print, Assert, StopGradient and the loop
// operators, which stand for their first input and write nothing). Plain C++.
#pragma once

#include "operator.hpp"

namespace npu::firstgen {

using OpsBase = Operator;

class OpsRefBase : public OpsBase {
public:
    using OpsBase::OpsBase;
    // Its own extra attribute, else the aliased operator's.
    ExtraValue extra_attr(const std::string& name) override;
    // Handed to the aliased operator while the values read through it.
    void do_extra_func(ExtraCall& call) override;
    // An alias that is a model output hands the output's mark to the operator whose memory
    // it shows, before its own address type follows its role.
    void confirm_cpu_addr_type() override;
};

class OpsRefSkipBase : public OpsRefBase {
public:
    using OpsRefBase::OpsRefBase;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_prepared_addr() override;
    void calc_common_addr(bool need_append) override;
};

// The output part of the aliased operator's address record, taken over with no common and
// no NPU region of its own (pass-through operators and views).
void take_over_output_region(Operator& op);

// The MCU command of an aliasing operator (`_calc_mcu_addr`): the base command, then the
// aliased operator's CPU and common regions (none without one) beside its own NPU region.
void alias_mcu_addr(Operator& op, bool need_append);

}  // namespace npu::firstgen
