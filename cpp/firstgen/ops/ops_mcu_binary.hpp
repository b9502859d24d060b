// The two-input operators the MCU computes: their base OpsMcuTwoInputs (broadcast shape,
// compile-time value, one MCU command with the broadcast words) and its members, the
// division OpsDiv with its chain steps, whose second base is OpsArith, Pow with its
// series-fit commands and broadcast step, and LogicalNot. OpsBase is a virtual base of
// both OpsMcuTwoInputs and OpsArith, so an OpsDiv holds one OpsBase; its method lookup is
// OpsDiv, OpsMcuTwoInputs, OpsArith, OpsBase, and every hook both bases override is
// overridden by OpsDiv to pick the one that lookup finds first. Plain C++.
#pragma once

#include <vector>

#include "operator.hpp"
#include "ops_aliases.hpp"
#include "ops_arith.hpp"
#include "value_folds.hpp"

namespace npu::firstgen {

class OpsMcuTwoInputs : public virtual OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
    // Words 1 and 2 of its MCU command name where the MCU reads each input.
    bool words_name_input_places() override { return true; }
};

#define NPU_MCU_BINARY_CLASS(Cls)                       \
    class Cls : public OpsMcuTwoInputs {                \
    public:                                             \
        using OpsMcuTwoInputs::OpsMcuTwoInputs;         \
    };
NPU_MCU_BINARY_CLASS(OpsLess)
NPU_MCU_BINARY_CLASS(OpsLessEqual)
NPU_MCU_BINARY_CLASS(OpsGreaterEqual)
NPU_MCU_BINARY_CLASS(OpsEqual)
NPU_MCU_BINARY_CLASS(OpsLogicalAnd)
NPU_MCU_BINARY_CLASS(OpsLogicalOr)
NPU_MCU_BINARY_CLASS(OpsLogicalXor)
NPU_MCU_BINARY_CLASS(OpsMaximum)
NPU_MCU_BINARY_CLASS(OpsMinimum)
NPU_MCU_BINARY_CLASS(OpsFloorDiv)
NPU_MCU_BINARY_CLASS(OpsFloorMod)
#undef NPU_MCU_BINARY_CLASS

// Never computed while compiling: always its MCU command.
class OpsSquaredDifference : public OpsMcuTwoInputs {
public:
    using OpsMcuTwoInputs::OpsMcuTwoInputs;
    void prepare_content() override {}
};

class OpsDiv : public OpsMcuTwoInputs, public OpsArith {
public:
    using OpsMcuTwoInputs::OpsMcuTwoInputs;
    using OpsArith::OpsArith;
    // Whether the chain (the NPU's multiplier or convolution form) computes the division.
    bool optimize_ = true;
    bool gen_shape() override;
    void prepare_content() override { OpsMcuTwoInputs::prepare_content(); }
    void zt_expand_ops() override;
    std::vector<Operator*> remove_unused_ops() override;
    void calc_common_addr(bool need_append) override;
    // On the NPU (either form), the 64 elements its commands write past the output too.
    int64_t placed_size() override;
};

class OpsRealDiv : public OpsDiv {
public:
    using OpsDiv::OpsDiv;
};

// The step before a division on the NPU: the divisor's reciprocal into the division's
// command, its command linked to itself (Div_1 for one element, Div_Conv for more).
class OpsDiv_1 : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void calc_common_addr(bool need_append) override;
    void set_next_exec_addr(Operator* next_op, std::optional<int64_t> next_addr) override;
};

class OpsDivConv : public OpsDiv_1 {
public:
    using OpsDiv_1::OpsDiv_1;
};

// The step behind a division on the NPU: lists itself as the division's alias, no memory
// of its own.
class OpsDiv_2 : public OpsRefBase {
public:
    using OpsRefBase::OpsRefBase;
    bool gen_shape() override;
    void calc_common_addr(bool need_append) override;
};

class OpsPow : public OpsMcuTwoInputs {
public:
    using OpsMcuTwoInputs::OpsMcuTwoInputs;
    // A step of an element-wise Select (select.cpp): the exponent is its 0/1 condition,
    // computed at run time, and the MCU computes the power, exact for every base.
    bool selects_ = false;
    bool gen_shape() override;
    void prepare_content() override;
    void zt_expand_ops() override;
    void calc_common_addr(bool need_append) override;
    // One series-fit command per run of one exponent value over the output's elements.
    void calc_pow_fit_addr(bool need_append);
};

// The MCU step before a Pow on the NPU whose base is broadcast: the base copied to the
// output's shape, read by the Pow in its place.
class OpsPow_1 : public OpsBase {
public:
    using OpsBase::OpsBase;
    // Words 1 and 2 name where the MCU reads the base and the exponent.
    bool words_name_input_places() override { return true; }
    bool gen_shape() override;
    void calc_common_addr(bool need_append) override;
    void insert(const std::vector<Operator*>& input_ops, const std::vector<Operator*>& output_ops) override;
};

class OpsLogicalNot : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
};

// The element-wise fold of a two-input type; "[ERROR] <name> <type> not supported" for
// a type without one.
BinaryFold mcu_fold_of(const Operator& op);


}  // namespace npu::firstgen
