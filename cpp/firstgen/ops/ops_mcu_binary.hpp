// The two-input operators the MCU computes: their base OpsMcuTwoInputs and OpsDiv, whose
// second base is OpsArith. OpsBase is a virtual base of both OpsMcuTwoInputs and OpsArith,
// so an OpsDiv holds one OpsBase; its method lookup is OpsDiv, OpsMcuTwoInputs, OpsArith,
// OpsBase, and a hook that both bases override must be overridden by OpsDiv to pick the
// one that lookup finds first. Plain C++.
#pragma once

#include "operator.hpp"
#include "ops_arith.hpp"

namespace npu::firstgen {

class OpsMcuTwoInputs : public virtual OpsBase {
public:
    using OpsBase::OpsBase;
};

class OpsDiv : public OpsMcuTwoInputs, public OpsArith {
public:
    using OpsMcuTwoInputs::OpsMcuTwoInputs;
    using OpsArith::OpsArith;
};

}  // namespace npu::firstgen
