// The joining and splitting operators: Concat and ConcatV2 over their join base (matrix
// copies into the output's bands, or the last-axis form of vector copies and one MCU
// transpose), Pack, and Split and Unpack with the port operators the graph builder makes
// for each output they are read on (Split_1, Unpack_1), which address their part of the
// producer's data. Split and Unpack are views of their data where the parts lie back to
// back in it. Plain C++ (join_split.cpp; bind_ops_join_split.cpp decodes the node's
// attributes and a port operator's port from its name).
#pragma once

#include <optional>

#include "operator.hpp"
#include "ops_aliases.hpp"

namespace npu::firstgen {

using OpsBase = Operator;

class OpsConcatBase : public OpsBase {
public:
    using OpsBase::OpsBase;
    int64_t axis_ = 0;
    bool axis_last_optimize_ = false;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;

protected:
    // Where the axis input sits among `count` inputs, and the type its messages name: the
    // first, as Concat has it, unless a class says otherwise.
    virtual size_t axis_position(size_t) const { return 0; }
    virtual const char* label() const { return "Concat"; }
    virtual const char* axis_label() const { return "0"; }
    std::vector<Operator*> data_inputs();
};

class OpsConcat : public OpsConcatBase {
public:
    using OpsConcatBase::OpsConcatBase;
};

class OpsConcatV2 : public OpsConcatBase {
public:
    using OpsConcatBase::OpsConcatBase;

protected:
    size_t axis_position(size_t count) const override { return count - 1; }
    const char* label() const override { return "ConcatV2"; }
    const char* axis_label() const override { return "-1"; }
};

class OpsPack : public OpsBase {
public:
    using OpsBase::OpsBase;
    std::optional<int64_t> dim_;  // the node's "axis"
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
    // Every input's slot of the record: the MCU stacks them all (the base rule fills the
    // slots below `_input_num`, which is 1, the fewest inputs a Pack takes).
    void fill_vacancy_data(bool need_fill) override;
};

class OpsSplit : public OpsBase {
public:
    using OpsBase::OpsBase;
    std::optional<int64_t> num_split_;  // the node's "num_split"
    int64_t axis_ = 0;
    bool optimize_ = false;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
    // One SplitPort per part read.
    bool expands_by_port() const override { return true; }
    ir::OpRef make_port_operator(const std::string& name, int64_t port) override;
};

// A port operator of a producer of several parts (a Split or an Unpack): its part `aux_`,
// the port its name reads, of the one input, as value and as address. It is never expanded.
template <class Base>
class PartPort : public Base {
public:
    using Base::Base;
    int64_t aux_ = 0;
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
};

class SplitPort : public PartPort<OpsRefBase> {
public:
    using PartPort::PartPort;
    bool gen_shape() override;
};

class OpsUnpack : public OpsBase {
public:
    using OpsBase::OpsBase;
    std::optional<int64_t> dim_, num_;  // the node's "axis" and "num"
    bool optimize_ = false;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
    // One UnpackPort per part read.
    bool expands_by_port() const override { return true; }
    ir::OpRef make_port_operator(const std::string& name, int64_t port) override;
};

class UnpackPort : public PartPort<OpsBase> {
public:
    using PartPort::PartPort;
    bool gen_shape() override;
};

}  // namespace npu::firstgen
