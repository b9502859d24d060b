// The softmax family of the first generation: LogSoftmax, computed while compiling only
// (the fused softmax-and-log operators take its place on the device). Plain C++.
#pragma once

#include "operator.hpp"

namespace npu::firstgen {

using OpsBase = Operator;

class OpsLogSoftmax : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void prepare_content() override;
    // Reached only with an input known at run time, which no command of its own computes.
    void calc_common_addr(bool need_append) override;
};

}  // namespace npu::firstgen
