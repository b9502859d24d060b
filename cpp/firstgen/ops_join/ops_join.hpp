// The first generation's merged operators (module `ops_join`): the moments of a tensor
// (OpsMoments with its two output operators), PReLU (OpsPrelu) and the dilated convolution
// (OpsDilatedConv2D). Each stands in for one TensorFlow idiom that the graph builder turned
// into several operators of `ops`, found by the names of its nodes (merge_patterns.hpp).
// Plain C++ over the operator core; the classes derive from `ops`' classes, whose core this
// module links.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "firstgen/ops/ops_conv.hpp"
#include "firstgen/ops/operator.hpp"

namespace npu::firstgen {

// Makes one of this module's operators, of class `cls` named `name`, with the node
// attributes of `like` (none when null): on the host through its host class (so it has
// its host object), in a test by whatever the test gives.
using MakeJoinOperator = std::function<ir::OpRef(const std::string& cls, const std::string& name, Operator* like)>;

// The mean and variance of a tensor over constant axes: inputs data, mean, reduction
// indices; its output operators carry the two results, its commands compute the variance
// as the mean of the squares less the square of the mean.
class OpsMoments : public Operator {
public:
    explicit OpsMoments(std::string name);
    ir::OpRef expand_mean_op_, expand_var_op_;  // made by init

    // Takes the place of the fifteen members (moments_material's order).
    void init(const std::vector<Operator*>& material_ops, const MakeJoinOperator& make);
    bool gen_shape() override;
    void zt_expand_ops() override;
    void calc_common_addr(bool need_append) override;

    void visit_held_links(const std::function<void(ir::OpRef&)>& f) override {
        Operator::visit_held_links(f);
        f(expand_mean_op_);
        f(expand_var_op_);
    }
};

// The mean and variance results of a merged moments operator: their places are recorded by
// it, they write no command of their own.
class OpsMomentsOutput : public Operator {
public:
    OpsMomentsOutput(std::string name, const char* type);
    // Adopts `shape` (one input, the merged operator, is required).
    bool adopt_shape(const ir::Shape& shape);
    void calc_common_addr(bool) override {}
};
class OpsMomentsMean : public OpsMomentsOutput {
public:
    explicit OpsMomentsMean(std::string name) : OpsMomentsOutput(std::move(name), "MomentsMean") {}
};
class OpsMomentsVariance : public OpsMomentsOutput {
public:
    explicit OpsMomentsVariance(std::string name) : OpsMomentsOutput(std::move(name), "MomentsVariance") {}
};

// PReLU over channel-first data: one series-fit command per (batch, channel) plane, with
// the set of its channel's slope.
class OpsPrelu : public Operator {
public:
    explicit OpsPrelu(std::string name);
    ir::OpRef alpha_op_, begin_op_;  // set by init, kept after the members leave the graph

    // Takes the place of the members prelu_material returned.
    void init(const std::vector<Operator*>& material_ops);
    bool gen_shape() override;
    void calc_common_addr(bool need_append) override;

    void visit_held_links(const std::function<void(ir::OpRef&)>& f) override {
        Operator::visit_held_links(f);
        f(alpha_op_);
        f(begin_op_);
    }
};

// The series-fit set of PReLU with slope `mul_value`: y = mul_value x below 0, y = x above.
struct PreluFit {
    std::vector<double> span;    // four bounds
    std::vector<float> p_value;  // three segments of MACLARIN_PARA_LEN coefficients
    int32_t para_len = 0;
};
PreluFit prelu_maclaurin_para(double mul_value);

// A SpaceToBatchND, a convolution and a BatchToSpaceND as one convolution that carries the
// dilation itself; the convolution core computes its shape and writes its command.
class OpsDilatedConv2D : public OpsConv2DBase {
public:
    // (the padding base is virtual: the constructor is the base's, the class's own fields
    // are set by set_class_fields after it)
    using OpsConv2DBase::OpsConv2DBase;
    void set_class_fields();
    // Takes the place of the members (dilated_material's two lists).
    void init(const std::vector<Operator*>& material_ops, const std::vector<Operator*>& conv1d_merged_ops);
};

// The 2-D idiom around a channels-first depthwise convolution (dilated_material's members,
// the depthwise node last): the depthwise node itself takes the place of the SpaceToBatchND
// and BatchToSpaceND around it, reading their data and feeding their readers, with the
// block shape's dilation and the padding mode the shapes give. Each input channel keeps its
// own filters: a Conv2D in its place would sum the channels into one.
void dilate_depthwise_in_place(OpsDepthwiseConv2dNative& conv, const std::vector<Operator*>& material_ops);

}  // namespace npu::firstgen
