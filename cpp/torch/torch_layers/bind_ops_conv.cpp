// The convolution operators: plain, depthwise and transposed two-dimensional ones and the
// one-dimensional ones, each with an optional bias (has_biasadd, the third input), on
// channels-last data. Shapes, checks, weight orders, requests and commands are plain C++
// (conv_checks.hpp, conv_weights.hpp, conv_hooks.hpp over conv_commands.hpp and the
// lowering's convolution plan); this file reads the host's attributes and values and
// registers the classes. A constant input is convolved by PyTorch at compile time.
#include <optional>
#include <string>
#include <vector>

#include "bind_axes.hpp"
#include "bind_op_class.hpp"
#include "bind_ops.hpp"
#include "conv_checks.hpp"
#include "conv_commands.hpp"
#include "conv_hooks.hpp"
#include "conv_weights.hpp"
#include "host/bulk_values_host.hpp"
#include "host/request_record_host.hpp"
#include "lowering/request_record.hpp"
#include "lowering/bind_weights.hpp"
#include "lowering/ops/conv.hpp"
#include "lowering/weight_request.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kConv2d[] = "Conv2d";
constexpr char kDepthwiseConv2d[] = "DepthwiseConv2d";
constexpr char kTransposedConv2d[] = "TransposedConv2d";
constexpr char kConv1d[] = "Conv1d";
constexpr char kDepthwiseConv1d[] = "DepthwiseConv1d";

const Shape kChannelsLast2d = {0, 3, 1, 2};
const Shape kChannelsLast1d = {0, 2, 1};

using conv::WeightForm;

// The compile-time value of a convolution of known inputs: PyTorch's `function` of the
// channels-first data (rank 4 or 3), the weight and the bias (zeros without one), back in
// channels-last order. The weight's axis `out_channel_axis` counts the output channels.
template <class Call>
void fold_convolution(BiasOperation& op, bool one_d, Call call, size_t out_channel_axis = 0) {
    fold_known(op, [&] {
        py::module_ torch = import("torch");
        py::object x = value_tensor(op.input(0));
        x = one_d ? x.attr("permute")(0, 2, 1) : x.attr("permute")(0, 3, 1, 2);
        py::object w = value_tensor(op.input(1));
        const int64_t out_channels = op.input(1).held_dims().at(out_channel_axis);
        py::object b = op.has_biasadd ? value_tensor(op.input(2)) : torch.attr("zeros")(out_channels);
        py::object y = call(torch.attr("nn").attr("functional"), x, w, b);
        return one_d ? y.attr("permute")(0, 2, 1) : y.attr("permute")(0, 2, 3, 1);
    });
}

// A convolution operator: the request record and the merge flag (the weights' compression
// record is the IR operator's).
template <unsigned Own, const char* Name>
class ConvOp : public BiasOp<Own, Name, LAYOUT_RELATE> {
public:
    using Base = BiasOp<Own, Name, LAYOUT_RELATE>;
    using Base::Base;

    bool merge_width_channel = false;

protected:

    Shape data_shape() { return this->input(0).held_dims(); }
    Shape weight_shape() { return this->input(1).held_dims(); }

    // The data and the weight of the rank the convolution reads (3 one-dimensional, else
    // 4), as its shape step left them: a hook after that step that finds another (a shape
    // or a constant's value set since) refuses it rather than read past it.
    void check_ranks() {
        constexpr bool one_d = Name == kConv1d || Name == kDepthwiseConv1d;
        const size_t rank = one_d ? 3 : 4;
        for (int k = 0; k < 2; ++k) {
            Operation& in = this->input(k);
            const Shape dims = in.held_dims();
            if (dims.size() != rank)
                fail_value("[ERROR] " + this->type_ + " operator " + this->name_ + ": its " + (k ? "weight " : "data ") +
                           in.name_ + " has the shape " + list_text(dims) + ", not the " + std::to_string(rank) +
                           " dimensions it reads");
        }
    }
    Shape own_shape() { return this->own_dims(); }
    Shape attr(const char* key) { return to_int_vector(item(this->attrs_, key), key); }
    ir::RequestRecord& record() { return this->request_record; }

    void set_shape(const Shape& shape) {
        this->set_own_shape(shape);
        this->size_ = tensor_bytes(*this, shape);
    }
    // The output's own bytes, whatever its buffer grew to.
    int64_t own_bytes() { return tensor_bytes(*this, this->own_shape()); }
    // The output takes the data input's layout permutation, which must be `required`.
    void keep_layout(const std::string& message, const Shape& required) { keep_input_layout(*this, message, required); }

    // The weight stream the commands read: this operator's own copy, or the constant's.

    // Lays the weight constant out for this operator's request through the lowering's
    // weight layout, once per constant and layout: `shape` in the order `tag` names, the
    // values brought into it by `arrange` from the constant's own. The first reader lays
    // the constant out (compressed when the settings choose it); a reader of the same
    // layout shares that stream and holds its compression record too; a reader of another
    // layout lays out a copy of its own (uncompressed; pruned and drawn as a first layout
    // of its form is) from the values the constant had before. The request records the
    // bias values, the compression switch and the values laid out (a sharer: the stream's).
    // Lays the weight constant out for this operator's request (conv::lay_out_conv_weight)
    // and records the bias values, the compression switch and the values laid out (a
    // reader that shares the stream: the stream's).
    void prepare_weights(conv::WeightForm form, const Shape& shape, const conv::Arrange& arrange) {
        Operation& weight = this->input(1);
        Operation* bias = this->has_biasadd ? &this->input(2) : nullptr;
        // A data operand that is a constant (a parameter, or a layout permute of one) is read
        // where its values lie, by the stream key of them asked here.
        lower::claim_operands(*this, {&this->input(0)}, lower::host_value_weights());
        // a weight another reader laid out already (its codes alone, where the compile lets its
        // values go) is shared, or copied from the values it kept
        if (!weight.has_value() && !lower::stream_laid_out(weight))
            fail("[ERROR] " + weight.name_ + " holds no value: a convolution's weight must be a constant");
        conv::ConvWeights laid = conv::lay_out_conv_weight(*this, weight, bias, form, shape, arrange,
                                                           lower::host_value_weights(), *lower::hook_context(*this));
        if (laid.use == lower::StreamUse::LaysOut && weight.weights_compression_)
            host_of(weight).attr("hard_value_has_generated") = true;
        ir::RequestRecord& a = record();
        a.set("bias_value", bias ? lower::unlaid_or_value(*bias) : ir::ValueSlot());
        a.set("compress_enable", laid.compress);
        a.set("weight_value", laid.use == lower::StreamUse::Shares ? weight.value_slot()
                              : weight.codes_only_layout ? ir::ValueSlot()
                                                         : ir::ValueSlot(ir::Bulk(std::move(laid.laid_values))));
    }

    // The node's stride, padding and dilation.
    conv_hooks::Geometry geometry() { return {attr("stride"), attr("padding"), attr("dilation")}; }
};

// ---- Conv2d and Conv1d ----------------------------------------------------------------

template <bool OneD, const char* Name>
class PlainConv : public ConvOp<GEN_SHAPE | PREPARE_CONTENT | UPDATE_WEIGHTS | WRITE_OP_CMD, Name> {
public:
    using Base = ConvOp<GEN_SHAPE | PREPARE_CONTENT | UPDATE_WEIGHTS | WRITE_OP_CMD, Name>;
    using Base::Base;

    bool gen_shape() override {
        const auto f = OneD ? conv::conv1d_shape : conv::conv2d_shape;
        const conv::ConvShape s = f(this->name_, this->data_shape(), this->weight_shape(), this->attr("stride"),
                                    this->attr("padding"), this->attr("dilation"));
        this->set_shape(s.out);
        if (s.merge_width_channel) this->merge_width_channel = true;
        this->keep_layout(std::string(OneD ? "[ERROR] Conv1d operator " : "[ERROR] Conv2D operator ") + this->name_ +
                              ": transpose_dim attribute is wrong!",
                          OneD ? kChannelsLast1d : kChannelsLast2d);
        return true;
    }

    void prepare_content() override {
        fold_convolution(*this, OneD, [&](py::object F, py::object x, py::object w, py::object b) {
            const Shape s = this->attr("stride"), p = this->attr("padding"), d = this->attr("dilation");
            if (OneD) return F.attr("conv1d")(x, w, b, s.at(0), p.at(0), d.at(0), 1);
            return F.attr("conv2d")(x, w, b, to_list(s), to_list(p), to_list(d), 1);
        });
    }

    void update_weights() override {
        this->check_ranks();
        const Shape data = this->data_shape(), w = this->weight_shape();
        const bool merged = this->merge_width_channel;
        conv_hooks::plain_record_shapes(this->record(), OneD, merged, data, w, this->own_shape());
        const Shape plain = conv_hooks::plain_weight(OneD, w);
        // merging the width into the channels moves nothing of a kernel one column wide
        const bool moves = merged && plain.at(3) != 1;
        this->prepare_weights(OneD ? WeightForm::Conv1d : WeightForm::Conv2d, conv_hooks::plain_request(OneD, merged, w),
                              moves ? conv::Arrange([&](const float* v, size_t n) {
                                  return conv::merged_width_weights(v, n, plain);
                              })
                                    : conv::Arrange());
    }

    void write_op_cmd() override {
        this->check_ranks();
        conv_hooks::plain_write(*this, OneD, this->merge_width_channel, this->has_biasadd, this->geometry(),
                                lower::host_value_weights(), this->record());
    }
};

using Conv2d = PlainConv<false, kConv2d>;
using Conv1d = PlainConv<true, kConv1d>;

// ---- DepthwiseConv2d and DepthwiseConv1d ----------------------------------------------

template <bool OneD, const char* Name>
class DepthwiseConv : public ConvOp<GEN_SHAPE | PREPARE_CONTENT | UPDATE_WEIGHTS | ACQUIRE_TMP_SIZE | WRITE_OP_CMD, Name> {
public:
    using Base = ConvOp<GEN_SHAPE | PREPARE_CONTENT | UPDATE_WEIGHTS | ACQUIRE_TMP_SIZE | WRITE_OP_CMD, Name>;
    using Base::Base;

    bool gen_shape() override {
        const Shape out = conv::depthwise_shape(this->name_, OneD, this->data_format, this->data_shape(),
                                                this->weight_shape(), this->attr("stride"), this->attr("padding"),
                                                this->attr("dilation"), to_int(item(this->attrs_, "groups"), "groups"));
        this->set_shape(out);
        this->keep_layout(std::string(OneD ? "[ERROR] DepthWise Conv1D operator " : "[ERROR] DepthWise Conv2D operator ") +
                              this->name_ + ": transpose_dim attribute is wrong!",
                          OneD ? kChannelsLast1d : kChannelsLast2d);
        return true;
    }

    void prepare_content() override {
        fold_convolution(*this, OneD, [&](py::object F, py::object x, py::object w, py::object b) {
            py::object a = this->attrs_;
            return F.attr(OneD ? "conv1d" : "conv2d")(x, w, b, item(a, "stride"), item(a, "padding"),
                                                     item(a, "dilation"), item(a, "groups"));
        });
    }

    void update_weights() override {
        this->check_ranks();
        const Shape data = this->data_shape(), w = this->weight_shape();
        conv_hooks::depthwise_record_shapes(this->record(), OneD, data, w, this->own_shape());
        this->prepare_weights(WeightForm::Depthwise, conv_hooks::depthwise_request(OneD, data, w), conv::Arrange());
    }

    void acquire_tmp_size() override {
        this->check_ranks();
        const lower::ops::DepthwiseBuffers s = conv_hooks::depthwise_buffers(
            *this, OneD, this->data_shape(), this->weight_shape(), this->own_bytes(), this->input(0).size());
        this->tmp_size = s.tmp_size;
        this->size_ = s.size;
    }

    void write_op_cmd() override {
        this->check_ranks();
        conv_hooks::depthwise_write(*this, OneD, this->has_biasadd, this->geometry(), lower::host_value_weights(),
                                    this->own_bytes(), this->record());
    }
};

using DepthwiseConv2d = DepthwiseConv<false, kDepthwiseConv2d>;
using DepthwiseConv1d = DepthwiseConv<true, kDepthwiseConv1d>;

// ---- TransposedConv2d ------------------------------------------------------------------

class TransposedConv2d
    : public ConvOp<GEN_SHAPE | PREPARE_CONTENT | UPDATE_WEIGHTS | ACQUIRE_TMP_SIZE | WRITE_OP_CMD, kTransposedConv2d> {
public:
    using ConvOp::ConvOp;

    bool gen_shape() override {
        set_shape(conv::transposed_shape(name_, data_shape(), weight_shape(), attr("stride"), attr("padding"),
                                         attr("dilation"), attr("output_padding")));
        keep_layout("[ERROR] TransposedConv2d operator " + name_ + ": transpose_dim attribute is wrong!", kChannelsLast2d);
        return true;
    }

    void prepare_content() override {
        fold_convolution(*this, false, [&](py::object F, py::object x, py::object w, py::object b) {
            return F.attr("conv_transpose2d")(x, w, b, to_list(attr("stride")), to_list(attr("padding")),
                                              to_list(attr("output_padding")), 1, to_list(attr("dilation")));
        }, 1);
    }

    void update_weights() override {
        check_ranks();
        ir::RequestRecord& a = record();
        a.set("weight_format", "OIHW");
        const Shape w = weight_shape();  // [in, out, kh, kw]
        const Shape request = conv_hooks::transposed_request(w);
        a.set("weight_shape", request);
        a.set("out_shape", own_shape());
        prepare_weights(WeightForm::Transposed, request,
                        [&](const float* v, size_t n) { return conv::flipped_transposed_weights(v, n, w); });
    }

    void acquire_tmp_size() override {
        check_ranks();
        const Shape s = attr("stride");
        const int64_t bytes = commands::expansion_tmp_size(data_shape(), s.at(0), s.at(1));
        if (bytes > 0) tmp_size = bytes;
    }

    void write_op_cmd() override {
        check_ranks();
        conv_hooks::transposed_write(*this, has_biasadd, geometry(), lower::host_value_weights(), record());
    }
};

template <class Cls>
void def_conv_fields(Cls& cls) {
    using T = typename Cls::type;
    def_flag(cls, "has_biasadd", &T::has_biasadd);
    def_request_record<host_array_view>(cls);
    def_compression(cls, "_weights_compress_info");
}

}  // namespace

void bind_convolutions(py::module_& m) {
    auto cls_Conv2d = op_class<Conv2d, Operation>(m, "Conv2d", " NPU Conv2d 对标 torch.nn.Conv2d (groups = 1) ");
    def_bias_constructor(cls_Conv2d);
    def_members(cls_Conv2d, {{"gen_shape"}, {"prepare_content"}, {"update_weights"}, {"write_op_cmd"}});
    def_conv_fields(cls_Conv2d);
    def_flag(cls_Conv2d, "_merge_width_channel", &Conv2d::merge_width_channel);
    auto cls_DepthwiseConv2d = op_class<DepthwiseConv2d, Operation>(m, "DepthwiseConv2d", " NPU DepthwiseConv2d 对标 torch.nn.Conv2d (groups = in_channel) ");
    def_bias_constructor(cls_DepthwiseConv2d);
    def_members(cls_DepthwiseConv2d, {{"gen_shape"}, {"prepare_content"}, {"update_weights", {}, "Lays the torch depthwise weight [multi * in_channel, 1, kernel_h, kernel_w] (groups = in_channel, out_channel = multi * groups) out as [in_channel, multi, kernel_h, kernel_w], the CMHW order the depthwise command takes."}, {"acquire_tmp_size"}, {"write_op_cmd", {}, "NHWC in and out around a depthwise command that works on NCHW: transpose, depthwise, transpose back, the first intermediate in the output tensor's memory. The input transpose is left out when the input has one channel, both when input and output have one channel."}});
    def_conv_fields(cls_DepthwiseConv2d);
    auto cls_TransposedConv2d = op_class<TransposedConv2d, Operation>(m, "TransposedConv2d");
    def_bias_constructor(cls_TransposedConv2d);
    def_members(cls_TransposedConv2d, {{"gen_shape"}, {"prepare_content"}, {"update_weights"}, {"acquire_tmp_size"}, {"write_op_cmd"}});
    def_conv_fields(cls_TransposedConv2d);
    def_flag(cls_TransposedConv2d, "_merge_width_channel", &TransposedConv2d::merge_width_channel);
    auto cls_Conv1d = op_class<Conv1d, Operation>(m, "Conv1d", " NPU Conv1d 对标 torch.nn.Conv1d (groups = 1)        ");
    def_bias_constructor(cls_Conv1d);
    def_members(cls_Conv1d, {{"gen_shape"}, {"prepare_content"}, {"update_weights", {}, "Lays the weights out as those of a Conv2d of height 1; the recorded output shape stays that of the Conv1d."}, {"write_op_cmd"}});
    def_conv_fields(cls_Conv1d);
    def_flag(cls_Conv1d, "_merge_width_channel", &Conv1d::merge_width_channel);
    auto cls_DepthwiseConv1d = op_class<DepthwiseConv1d, Operation>(m, "DepthwiseConv1d", " NPU DepthwiseConv1d 对标 torch.nn.Conv1d (groups = in_channel)    ");
    def_bias_constructor(cls_DepthwiseConv1d);
    def_members(cls_DepthwiseConv1d, {{"acquire_tmp_size"}, {"gen_shape"}, {"prepare_content"}, {"update_weights", {}, "Treated as a DepthwiseConv2d: the weight [multi * in_channel, 1, kernel_size] gets a unit height and becomes [in_channel, multi, 1, kernel_size] (CMHW with H = 1)."}, {"write_op_cmd", {}, "The DepthwiseConv2d plan, with the NLC input viewed as NHWC of height 1 and the NHWC result viewed as NLC again."}});
    def_conv_fields(cls_DepthwiseConv1d);
}

}  // namespace npu::torch_ops
