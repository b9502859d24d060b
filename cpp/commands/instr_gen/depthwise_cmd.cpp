/*
 * Turns a depthwise convolution request into the words of a single command and appends it to the
 * caller's stream. The request's sizes are copied into locals first, because a one-column input is
 * turned on its side before anything is derived from them. The padded extents then go through
 * depthwise_tiling once per axis, and the results are packed next to the sizes, formats and
 * rescale values. Packing happens in a local array and the stream grows only in the last
 * statement, so a refused value leaves it as it was.
 */
#include "depthwise_cmd.hpp"

#include "common/hardware_limits.hpp"

#include <algorithm>
#include <cmath>

#include "common/shape_math.hpp"
#include "tables_mac.hpp"

namespace npu::instr {

// row_unit tiles the height and col_unit the width, whether or not the axes were swapped; mac_num
// goes to both tilings.
void build_ds_conv2d(CommandStream& out, const DsRequest& r, int64_t row_unit, int64_t col_unit, int64_t mac_num) {
    const int64_t cmd_addr = r.cmd_addr, data_addr = r.data_addr, weight_addr = r.weight_addr, out_addr = r.out_addr;
    const int64_t batch = r.batch, channel = r.channel, out_channel = r.out_channel;
    int64_t data_height = r.data_height, data_width = r.data_width, out_height = r.out_height, out_width = r.out_width;
    int64_t stride_height = r.stride_height, stride_width = r.stride_width;
    int64_t padding_top = r.padding_top, padding_bottom = r.padding_bottom, padding_left = r.padding_left,
            padding_right = r.padding_right;
    const std::string& data_format = r.data_format;
    const std::string& weight_format = r.weight_format;
    const std::string& out_format = r.out_format;
    const double data_scale = r.data_scale, weight_scale = r.weight_scale, out_scale = r.out_scale;
    // The multiplier is the whole quotient of output by input channels: 64 over 32 gives 2, and 65
    // over 32 would also give 2, since the remainder is dropped. The last entry of weight_shape is
    // not consulted.
    const int64_t multi_channel = floor_div(out_channel, channel);
    limits::check(limits::Limit::DepthwiseMultiplier, multi_channel,
                  "[ERROR] multi_channel " + std::to_string(multi_channel) + " not supported");
    int64_t filter_height = mac::entry(r.weight_shape, 0, "weight_shape");
    int64_t filter_width = mac::entry(r.weight_shape, 1, "weight_shape");
    // The swap has to come before the padded sizes and the tilings below. Data 100x1 with filter
    // 3x1, stride 2x1 and padding 1 at top and bottom becomes data 1x100 with filter 1x3, stride
    // 1x2 and padding 1 at left and right. All six pairs move together; leaving one out would mix
    // the two axes.
    if (data_width == 1 && filter_width == 1 && out_width == 1) {
        // One column runs as one row: a channel-major column of height h is a row of width h.
        std::swap(data_height, data_width);
        std::swap(filter_height, filter_width);
        std::swap(out_height, out_width);
        std::swap(stride_height, stride_width);
        std::swap(padding_top, padding_left);
        std::swap(padding_bottom, padding_right);
    }
    const bool use_bias = r.use_bias;
    // From here on the input size includes the padding: 100 columns with 1 on each side make 102.
    // This sum is both tiled and written as in_height and in_width, while the four paddings are
    // also packed on their own.
    const int64_t in_height = data_height + padding_top + padding_bottom;
    const int64_t in_width = data_width + padding_left + padding_right;
    // One function serves both axes. The flag is false for the height and true for the width, and
    // has to stay with the unit, filter and stride of its axis.
    const DepthwiseTiling hp = depthwise_tiling(row_unit, in_height, filter_height, stride_height, false, mac_num);
    const DepthwiseTiling wp = depthwise_tiling(col_unit, in_width, filter_width, stride_width, true, mac_num);

    uint32_t w[DS_CONV2D_INS_NUM] = {};
    mac::put_head<tables::DS_CONV2D>(w, DS_CONV2D_TYPE_ID, cmd_addr, DS_CONV2D_INS_NUM);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "data_addr"), data_addr);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "weight_addr"), weight_addr);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "out_addr"), out_addr);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "batch"), batch);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "channel"), channel);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "add_bias"), use_bias ? 1 : 0);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "multi_channel"), multi_channel);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "filter_height"), filter_height);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "filter_width"), filter_width);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "stride_height"), stride_height);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "stride_width"), stride_width);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "out_height"), out_height);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "out_width"), out_width);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "in_height"), in_height);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "in_width"), in_width);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "height_loop_num"), hp.loop_num);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "width_loop_num"), wp.loop_num);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "in_unit_height"), hp.in_unit);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "in_unit_width"), wp.in_unit);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "in_last_height"), hp.in_last);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "in_last_width"), wp.in_last);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "in_stride_unit_height"), hp.in_stride_unit);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "in_stride_unit_width"), wp.in_stride_unit);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "out_unit_height"), hp.out_unit);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "out_unit_width"), wp.out_unit);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "out_last_height"), hp.out_last);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "out_last_width"), wp.out_last);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "out_stride_unit_height"), hp.out_stride_unit);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "out_stride_unit_width"), wp.out_stride_unit);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "padding_right"), padding_right);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "padding_left"), padding_left);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "padding_bottom"), padding_bottom);
    pack(w, NPU_FIELD(tables::DS_CONV2D, "padding_top"), padding_top);
    mac::put_formats<tables::DS_CONV2D>(w, data_format, weight_format, out_format);
    mac::ScaleRequest s{"ds_conv2d", data_format, weight_format, out_format, data_scale, weight_scale, out_scale, false};
    // The rescale values start at zero and are worked out before put_rescale writes them: the
    // output first, then the bias if there is one. Without a bias, r.bias_scale is not read.
    mac::Rescale q{0, 0, 0, 0};
    mac::encode_output(s, q);
    if (use_bias) mac::encode_bias(s, r.bias_scale, q);
    mac::put_rescale<tables::DS_CONV2D>(w, q);
    std::copy(w, w + DS_CONV2D_INS_NUM, out.add(require_kind_by_id(DS_CONV2D_TYPE_ID)));
}


}  // namespace npu::instr
