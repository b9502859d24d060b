// What the NPU runs of PyTorch's convolutions, in plain C++: the form a convolution node
// becomes (plain, depthwise or transposed, two- or one-dimensional) with the engines'
// restrictions and refusals, the output shapes the operators infer in the channels-last
// layout, the width-channel merge, and the checks of their shape hooks. Each refusal
// carries the front end's own words and names the node or operator where the cause lies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace npu::torch_ops::conv {

using Shape = std::vector<int64_t>;

// The operator class a convolution node becomes; None for a weight of neither 3 nor 4 axes.
enum class Form { None, Conv2d, DepthwiseConv2d, TransposedConv2d, Conv1d, DepthwiseConv1d };
const char* class_name(Form form);

// A convolution node's parameters as recorded: the weight's shape, one entry per spatial
// axis in stride, padding, dilation and output padding (height then width), the group
// count and the transposed flag.
struct NodeParams {
    Shape weight, stride, padding, dilation, output_padding;
    int64_t groups = 1;
    bool transposed = false;
};

// For a depthwise node refused only for its padding (the same node with padding 0 runs on
// the depthwise engine): the line that tells how to pad explicitly, with the node's
// amounts; none for any other node.
std::optional<std::string> explicit_padding_advice(const NodeParams& p);

// The restriction texts of the four engine forms, as the refusals list them.
std::string conv2d_restriction_info();
std::string conv1d_restriction_info();
std::string dw_conv2d_restriction_info();
std::string dw_conv1d_restriction_info();

// Whether each engine form runs the node: every comparison of the form in its order.
bool conv2d_restriction(const NodeParams& p);
bool conv1d_restriction(const NodeParams& p);
bool depthwise_conv2d_restriction(const NodeParams& p);
bool depthwise_conv1d_restriction(const NodeParams& p);

// The form the node `op_name` becomes, or its refusal. A transposed node must have one
// group, a padding of (kernel - 1) / 2 with a stride above 1 in one of its dimensions, an
// output padding of stride - 1, and further a dilation of 1 and no padding above
// kernel - 1 in either dimension (its stride-1 convolution would need a negative padding);
// a transposed node of a 3-axis weight is refused (no transposed 1-D form exists).
Form choose_form(const std::string& op_name, const NodeParams& p);

// ---- the operators' shape hooks ----

// Refuses a batch of 256 or more: "<lead><name> with an input batch size of <n> is unsupported. ..."
void check_batch(const char* lead, const std::string& op_name, int64_t batch);

// PyTorch's output size of a convolution along one axis; a window that does not fit the
// padded input is refused naming the operator.
int64_t conv_out_size(const std::string& op_name, int64_t in, int64_t kernel, int64_t stride, int64_t padding,
                      int64_t dilation);
// PyTorch's output size of a transposed convolution along one axis.
int64_t transposed_out_size(const std::string& op_name, int64_t in, int64_t kernel, int64_t stride, int64_t padding,
                            int64_t dilation, int64_t output_padding);

// The shape step of a Conv2d: data [n, h, w, c], weight [co, ci, kh, kw] (OIHW), stride,
// padding and dilation (height, width). Checks the channels and the batch, gives the
// channels-last output and whether the filter width folds into the channels.
struct ConvShape {
    Shape out;
    bool merge_width_channel = false;
};
ConvShape conv2d_shape(const std::string& op_name, const Shape& data, const Shape& weight, const Shape& stride,
                       const Shape& padding, const Shape& dilation);
// The same for a Conv1d: data [n, l, c], weight [co, ci, k], the first entries of stride,
// padding and dilation.
ConvShape conv1d_shape(const std::string& op_name, const Shape& data, const Shape& weight, const Shape& stride,
                       const Shape& padding, const Shape& dilation);

// The shape step of a DepthwiseConv2d (data [n, h, w, c], weight [c * m, 1, kh, kw]) or,
// `one_d`, a DepthwiseConv1d (data [n, l, c], weight [c * m, 1, k]): the data format must
// be "NS", the batch below 256, the channel multiplier within the engine's field; gives the
// channels-last output.
Shape depthwise_shape(const std::string& op_name, bool one_d, const std::string& data_format, const Shape& data,
                      const Shape& weight, const Shape& stride, const Shape& padding, const Shape& dilation,
                      int64_t groups);

// The shape step of a TransposedConv2d: data [n, h, w, c], weight [c, co, kh, kw].
Shape transposed_shape(const std::string& op_name, const Shape& data, const Shape& weight, const Shape& stride,
                       const Shape& padding, const Shape& dilation, const Shape& output_padding);

}  // namespace npu::torch_ops::conv
