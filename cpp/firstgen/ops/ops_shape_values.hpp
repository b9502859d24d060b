// Operators computed only while compiling: Shape and Rank (read off their input's shape),
// Fill and Range (constant tensors), Cast (a compile-time value converted to another
// element type), ListDiff (the values of one list not in another); and Select, which the
// MCU computes at run time. Plain C++ (shape_values.cpp; bind_ops_shape_values.cpp decodes
// Cast's types).
#pragma once

#include <optional>

#include "operator.hpp"
#include "ir/value_state.hpp"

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

class OpsSelect : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void calc_common_addr(bool need_append) override;
};

// The framework's cast of a value in a shape to a TensorFlow data type, flat: what a Cast
// to a type the IR holds no buffer of computes. The host installs TensorFlow's as `ops`
// loads; without one such a Cast is refused.
using FrameworkCast = ir::ValueSlot (*)(const ir::ValueSlot& value, const Dims& shape, int64_t dtype);
void install_framework_cast(FrameworkCast cast);

}  // namespace npu::firstgen
