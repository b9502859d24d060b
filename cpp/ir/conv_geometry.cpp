#include "conv_geometry.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/hardware_limits.hpp"
#include "common/window_padding.hpp"

namespace npu::ir::conv {
namespace {

int64_t entry(const std::vector<int64_t>& v, size_t i, const char* what, const std::string& name) {
    if (i >= v.size()) fail("[ERROR] " + name + " " + what + " needs 4 entries");
    return v[i];
}

// The limit message of a vertical/horizontal pair: " strides H: 16, W: 1 should not be larger than 15".
void check_pair(int64_t h, int64_t w, limits::Limit id, const char* what, const std::string& name) {
    const int64_t bound = limits::high(id);
    if (h > bound || w > bound)
        fail("[ERROR] " + name + " " + what + " H: " + std::to_string(h) + ", W: " + std::to_string(w) +
             " should not be larger than " + std::to_string(bound));
}

}  // namespace

Geometry geometry(const std::vector<int64_t>& data_shape, const std::vector<int64_t>& weight_shape,
                  const std::vector<int64_t>& strides, const std::string& padding,
                  const std::vector<int64_t>& dilations, const std::string& kind, const std::string& name) {
    // the node's type beside its name: TensorFlow names a graph's first convolution "Conv2D"
    if (data_shape.size() != 4) fail("[ERROR] " + name + " " + kind + " input0 shape error");
    if (weight_shape.size() != 4) fail("[ERROR] " + name + " " + kind + " input1 shape error");
    if (data_shape[3] != weight_shape[2]) fail("[ERROR] " + name + " in channel error");
    const int64_t batch = data_shape[0], in_height = data_shape[1], in_width = data_shape[2];

    int64_t out_channel = 0;
    if (kind == "Conv2D") out_channel = weight_shape[3];
    else if (kind == "DepthwiseConv2dNative") out_channel = weight_shape[2] * weight_shape[3];
    else fail("[BUG] Unsupported conv2d type \"" + kind + "\"");

    const int64_t s_height = entry(strides, 1, "strides", name), s_width = entry(strides, 2, "strides", name);
    check_pair(s_height, s_width, limits::Limit::ConvStride, "strides", name);
    // A stride below 1 has no output size: refused here rather than divided by.
    if (s_height < 1 || s_width < 1)
        fail("[ERROR] " + name + " strides H: " + std::to_string(s_height) + ", W: " + std::to_string(s_width) +
             " must be at least 1");
    const int64_t d_h = entry(dilations, 1, "dilations", name), d_w = entry(dilations, 2, "dilations", name);
    check_pair(d_h, d_w, limits::Limit::Dilation, "dilation", name);
    if (d_h < 1 || d_w < 1)
        fail("[ERROR] " + name + " dilation H: " + std::to_string(d_h) + ", W: " + std::to_string(d_w) +
             " must be at least 1");

    // The dilated filter covers (size - 1) * dilation + 1 input rows and columns.
    const int64_t f_height = (d_h - 1) * (weight_shape[0] - 1) + weight_shape[0];
    const int64_t f_width = (d_w - 1) * (weight_shape[1] - 1) + weight_shape[1];

    Geometry g;
    int64_t out_height = 0, out_width = 0;
    if (padding == "SAME") {
        // An odd total puts the extra row at the bottom and the extra column on the right.
        const WindowPadding h = same_padding(in_height, f_height, s_height);
        const WindowPadding w = same_padding(in_width, f_width, s_width);
        out_height = h.out;
        out_width = w.out;
        g.pads = {h.before, h.after, w.before, w.after};
    } else if (padding == "VALID") {
        // Without padding the dilated filter must fit inside the input.
        if (f_height > in_height || f_width > in_width)
            fail("[ERROR] " + name + " VALID convolution: the filter covers " + std::to_string(f_height) + "x" +
                 std::to_string(f_width) + " but the input is " + std::to_string(in_height) + "x" +
                 std::to_string(in_width));
        out_height = ceil_div(in_height - f_height + 1, s_height);
        out_width = ceil_div(in_width - f_width + 1, s_width);
    } else {
        fail("[ERROR] " + name + " padding mode: " + padding + " is not supported");
    }
    g.out_shape = {batch, out_height, out_width, out_channel};
    return g;
}

}  // namespace npu::ir::conv
