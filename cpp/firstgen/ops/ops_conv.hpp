// The padding and convolution classes: OpsPadBase (the padding amounts and the plane copy
// that writes a zero-padded copy), OpsPad, the convolution base with OpsConv2D and
// OpsDepthwiseConv2dNative, the layout companions that turn a channel-first result into
// NHWC on the MCU, and the merged convolution OpsConv2DAdd, which names OpsPadBase again
// as its second base. OpsPadBase is one shared (virtual) base along both paths, so an
// OpsConv2DAdd holds one set of padding amounts. Plain C++.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "operator.hpp"
#include "conv_arith.hpp"
#include "conv_writes.hpp"

namespace npu::firstgen {

using OpsBase = Operator;

class OpsPadBase : public OpsBase {
public:
    using OpsBase::OpsBase;
    std::array<int64_t, 4> pads_{};  // top, bottom, left, right
    // One matrix copy per plane of `view` ([batch, channel, height, width]) from `from`
    // into the zero-padded planes at `to`, from `npu_offs` on; the bytes written.
    int64_t padding_copy(Place from, Place to, int64_t npu_offs, const Dims& view, int32_t need_append);
};

class OpsPad : public OpsPadBase {
public:
    using OpsPadBase::OpsPadBase;
    bool gen_shape() override;
    void prepare_content() override {}
    void calc_common_addr(bool need_append) override;

private:
    PadPlan plan();
};

class OpsConv2DBase : public virtual OpsPadBase {
public:
    using OpsPadBase::OpsPadBase;
    bool need_ds_padding_copy_ = false, use_fc_ = false;
    int64_t dilation_h_ = 1, dilation_w_ = 1, nhwc_ = 0;
    // the node's attributes, and why they could not be read
    std::optional<std::string> padding_, data_format_;
    std::optional<Dims> strides_;
    // the node's "dilations" (none when the node has none: every entry 1), taken into
    // dilation_h_ and dilation_w_ by the shape step
    std::optional<Dims> dilations_;

    bool gen_shape() override;
    void check_own_form() override;
    void prepare_content() override {}
    void zt_expand_ops() override;
    void calc_common_addr(bool need_append) override;
    // The producer's take-over of the input padding: [padded height, padded width, top,
    // left] once, while a padding copy is pending; empty otherwise.
    Dims padding_optimize();

protected:
    // The attributes, refused naming the node when the constructor could not read them.
    void require_attrs();
    // The node's dilations taken into dilation_h_ and dilation_w_, refused naming the node
    // when they dilate the batch or the channels or are below 1.
    void take_dilations();
    void write_conv2d_1x1(int32_t need_append);
    // The convolution command of kind `kind` ("Conv2D", "DilatedConv2D" or
    // "DepthwiseConv2dNative"), after the copy its input needs, with the constant `addend`
    // added when there is one; `label` names the operator in refusals, `area_node` the
    // operator the output-area refusal names.
    void write_convolution(int32_t need_append, const std::string& kind, const std::string& label,
                           const std::string& area_node, const ConvAddend* addend);
};

class OpsConv2D : public OpsConv2DBase {
public:
    using OpsConv2DBase::OpsConv2DBase;
};

class OpsDepthwiseConv2dNative : public OpsConv2DBase {
public:
    using OpsConv2DBase::OpsConv2DBase;
    bool gen_shape() override;
    void check_own_form() override;
};

// A convolution and the addition of a constant that follows it, as one operator: the
// merge of an Add builds it from the pair once their shapes and contents are known, and
// it takes over the convolution's padding, strides and layout from the convolution's
// extra attributes. Inputs: the feature map, the filter, the constant.
class OpsConv2DAdd : public OpsConv2D, public virtual OpsPadBase {
public:
    using OpsConv2D::OpsConv2D;
    std::optional<std::string> conv_type_;

    // The merge of `conv` and `add` (the host's `init(material_ops, relative_op, position)`):
    // the convolution's padding, strides, layout and execution state taken from its extra
    // attributes, its aliases moved here, the operator placed at `position` of `relative`
    // (at the order's end without one), the pair's place in the graph taken, and the add's
    // shape and content.
    void init_merged(Operator& conv, Operator& add, Operator* relative, Position position);
    // Takes the place of the convolution and the add in the graph.
    void insert_merged(Operator& conv, Operator& add);
    bool shape_from(Operator& add);
    void content_from(Operator& add);
    // The shape and content come from the add, once, in init_merged.
    bool gen_shape() override;
    void prepare_content() override {}
    void calc_common_addr(bool need_append) override;
};

// The gradient of a convolution with respect to its input, as models use it for a
// transposed convolution on channel-first data (inputs: the result's shape, known while
// compiling; the filter; the input): the MCU spreads the input by the strides into a
// zeroed plane, and a stride-1 convolution by the turned filter reads that plane.
class OpsConv2DBackpropInput : public OpsConv2DBase {
public:
    using OpsConv2DBase::OpsConv2DBase;
    int64_t real_in_height_ = 0, real_in_width_ = 0;

    bool gen_shape() override;
    void check_own_form() override;
    void calc_common_addr(bool need_append) override;

private:
    // The two axes' planes and offsets, from the inputs' shapes.
    std::array<SpreadAxis, 2> spread();
    // Refuses a dilation other than 1 (the commands read the filter undilated).
    void refuse_dilation() const;
};

// The MCU's conversion of a channel-first result into NHWC, right after its producer.
class OpsNCHW2NHWC : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void prepare_content() override {}
    void calc_common_addr(bool need_append) override;
};

class OpsConv2D_1 : public OpsNCHW2NHWC {
public:
    using OpsNCHW2NHWC::OpsNCHW2NHWC;
};

// Max and average pooling over the height and width of 4-D data.
class OpsPoolBase : public OpsBase {
public:
    using OpsBase::OpsBase;
    std::optional<std::string> padding_, data_format_;
    std::optional<Dims> ksize_, strides_;
    int64_t nhwc_ = 0;
    std::array<int64_t, 4> pads_{};  // top, bottom, left, right

    bool gen_shape() override;
    void check_own_form() override;
    void prepare_content() override {}
    void zt_expand_ops() override;
    void calc_common_addr(bool need_append) override;

private:
    void require_attrs();
    // The pooling mode of the command; "[ERROR] " for a type that has none.
    uint32_t mode() const;
};

class OpsMaxPool : public OpsPoolBase {
public:
    using OpsPoolBase::OpsPoolBase;
};

class OpsAvgPool : public OpsPoolBase {
public:
    using OpsPoolBase::OpsPoolBase;
};

class OpsMaxPool_1 : public OpsNCHW2NHWC {
public:
    using OpsNCHW2NHWC::OpsNCHW2NHWC;
};

class OpsAvgPool_1 : public OpsNCHW2NHWC {
public:
    using OpsNCHW2NHWC::OpsNCHW2NHWC;
};

}  // namespace npu::firstgen
