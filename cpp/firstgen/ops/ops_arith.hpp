// The element-wise arithmetic family: OpsArith (Add, Sub, Mul, BiasAdd with numpy's
// broadcasting, run element-wise on the NPU, after broadcast copies, or in the
// convolution form), the parameter-moving MCU steps before the convolution form
// (OpsArithConv and its three classes), the MCU step behind it (OpsArith_2), Add's merge
// into a preceding convolution, and AddN. OpsBase is a virtual base of OpsArith, since
// OpsDiv reaches OpsBase through it and through OpsMcuTwoInputs (ops_mcu_binary.hpp).
// Plain C++.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arith_forms.hpp"
#include "arith_writes.hpp"
#include "operator.hpp"
#include "ops_aliases.hpp"

namespace npu::firstgen {

using OpsBase = Operator;

// The convolution form's view of an operator's two inputs: the parameter list
// [calc_col, calc_row, arith_ctr, ctr], the input holding the vector and the one holding
// the data.
struct ConvForm {
    std::vector<int64_t> para;
    Operator* expand_op = nullptr;
    Operator* data_op = nullptr;
};

class OpsArith : public virtual OpsBase {
public:
    using OpsBase::OpsBase;
    // BiasAdd's "data_format" (its bytes); none for Add, Sub and Mul, or when unreadable.
    std::optional<std::string> data_format_;

    bool gen_shape() override;
    void prepare_content() override;
    void zt_expand_ops() override;
    std::vector<Operator*> remove_unused_ops() override;
    void calc_common_addr(bool need_append) override;
    // With the convolution form, the 64 elements it writes past the output too.
    int64_t placed_size() override;

    // The form's shapes, the data and vector inputs and the parameter list, from the
    // current shapes (OpsDiv uses them on itself).
    ArithShapes arith_shapes();
    ConvForm conv_form();
    bool optimize_by_conv() { return firstgen::optimize_by_conv(arith_shapes()); }
    // The convolution form's commands: one an outer block over the data, the filter block
    // in the common area, its place and the vector's input in the private attributes.
    void calc_by_conv(bool need_append);
    // The output's bytes with the 64 elements past it that the convolution form and the
    // multiplier form write.
    int64_t with_command_tail() const;
    // Whether this is a BiasAdd of channel-first data (its bias runs along the channels).
    bool nchw_bias_add() const;
};

class OpsAdd : public OpsArith {
public:
    using OpsArith::OpsArith;
    // The convolution input and the constant of the latest merge that can_be_merged allowed.
    ir::OpRef conv2d_op_, other_op_;
    bool can_be_merged() override;
    void visit_held_links(const std::function<void(ir::OpRef&)>& f) override {
        Operator::visit_held_links(f);
        f(conv2d_op_);
        f(other_op_);
    }
    // The merged operator in the place of [convolution, this], and that pair.
    std::pair<Operator*, std::vector<Operator*>> merge() override;
};

class OpsSub : public OpsArith {
public:
    using OpsArith::OpsArith;
};

class OpsMul : public OpsArith {
public:
    using OpsArith::OpsArith;
};

class OpsBiasAdd : public OpsArith {
public:
    using OpsArith::OpsArith;
    bool can_be_merged() override { return false; }
};

// The MCU step before a convolution-form operator: moves the vector (its input) into the
// form's filter block and links its command to itself.
class OpsArithConv : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void calc_common_addr(bool need_append) override;
    void set_next_exec_addr(Operator* next_op, std::optional<int64_t> next_addr) override;
};

class OpsAddConv : public OpsArithConv {
public:
    using OpsArithConv::OpsArithConv;
};

class OpsSubConv : public OpsArithConv {
public:
    using OpsArithConv::OpsArithConv;
};

class OpsMulConv : public OpsArithConv {
public:
    using OpsArithConv::OpsArithConv;
};

// The MCU step behind a convolution-form operator: an alias of it without memory of its
// own, writing one MCU command.
class OpsArith_2 : public OpsRefBase {
public:
    using OpsRefBase::OpsRefBase;
    bool gen_shape() override;
    void calc_common_addr(bool need_append) override;
};

class OpsAddN : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
};

// The element-wise command of Add, BiasAdd, Sub and Mul; "[BUG] " for another type.
ArithCommand arith_command_of(const Operator& op);

// The aliasing operators' MCU command (OpsRefBase's form): the aliased operator's data
// places and sizes in the record, the command's bytes alone reported.
void calc_ref_mcu_addr(Operator& op, bool need_append);

// Links the operator's last command to its own first one (the MCU steps whose routine
// points the link on at run time).
void link_to_itself(Operator& op);


}  // namespace npu::firstgen
