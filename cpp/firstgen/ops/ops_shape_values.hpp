// Operators computed only while compiling: Shape and Rank (read off their input's shape),
// Fill and Range (constant tensors), Cast (a compile-time value converted to another
// element type), ListDiff (the values of one list not in another); and Select, computed at
// run time (select.cpp). Plain C++ (shape_values.cpp; bind_ops_shape_values.cpp decodes
// Cast's types).
#pragma once

#include <optional>

#include "operator.hpp"
#include "ir/value_state.hpp"
#include "view_shapes.hpp"

namespace npu::firstgen {

using OpsBase = Operator;

// Writes nothing of its own: a compile-time value goes out as constant data.
class OpsCompileTime : public OpsBase {
public:
    using OpsBase::OpsBase;
    void calc_common_addr(bool) override {}
};

class OpsShape : public OpsCompileTime {
public:
    using OpsCompileTime::OpsCompileTime;
    bool gen_shape() override;
    void prepare_content() override;
};

class OpsRank : public OpsCompileTime {
public:
    using OpsCompileTime::OpsCompileTime;
    bool gen_shape() override;
    void prepare_content() override;
};

class OpsFill : public OpsCompileTime {
public:
    using OpsCompileTime::OpsCompileTime;
    bool gen_shape() override;
    void prepare_content() override;
};

class OpsRange : public OpsCompileTime {
public:
    using OpsCompileTime::OpsCompileTime;
    bool gen_shape() override;
    void prepare_content() override;
};

class OpsCast : public OpsCompileTime {
public:
    using OpsCompileTime::OpsCompileTime;
    std::optional<int64_t> src_format_, dst_format_;  // TensorFlow data-type numbers, from the node
    bool gen_shape() override;
    void prepare_content() override;
};

class OpsListDiff : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool) override;
};

// Select: by a condition of one element, the MCU copies one operand whole; by a condition
// of the operands' shape, element by element, as the product of two MCU powers (each operand
// raised to its 0/1 condition: x^1 = x and x^0 = 1 for every x, NaN and the infinities too)
// that its expansion places before it, which the NPU multiplies.
class OpsSelect : public OpsBase {
public:
    using OpsBase::OpsBase;
    // The expansion placed the powers; the Select reads them in place of its three inputs.
    bool expanded_ = false;
    bool gen_shape() override;
    void zt_expand_ops() override;
    void calc_common_addr(bool need_append) override;
};

}  // namespace npu::firstgen
