// The element-wise arithmetic base OpsArith. OpsBase is its virtual base, since OpsDiv
// reaches OpsBase through it and through OpsMcuTwoInputs (ops_mcu_binary.hpp). Plain C++.
#pragma once

#include "operator.hpp"

namespace npu::firstgen {

using OpsBase = Operator;

class OpsArith : public virtual OpsBase {
public:
    using OpsBase::OpsBase;
};

}  // namespace npu::firstgen
