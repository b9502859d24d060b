// DepthwiseConv2dCmd: one 14-word ds_conv2d command (type 66) per request, with the
// height and width unit tiling of the padded input, and the per-channel weight stream.
#include <cmath>
#include <string>
#include <vector>

#include "bind_cmd_assist.hpp"
#include "bind_command_classes.hpp"
#include "depthwise_cmd.hpp"
#include "command_descriptor.hpp"
#include "common/shape_math.hpp"
#include "bind_mac_common.hpp"
#include "bind_op_request.hpp"
#include "mcu_time_cmd.hpp"
#include "tables_mac.hpp"
#include "bind_traffic.hpp"
#include "request_traffic.hpp"
#include "bind_weight_layout.hpp"
#include "host/depthwise_tiling_host.hpp"

namespace npu::instr {
namespace {

// Reads the whole request into locals first and fills the result afterwards. The order of the
// reads decides which bad key is reported first, so moving one can change the error a caller sees.
DsRequest read_ds_request(py::handle attrs) {
    const int64_t cmd_addr = op::get_int(attrs, "cmd_addr");
    const int64_t data_addr = op::get_int(attrs, "data_addr");
    const int64_t weight_addr = op::get_int(attrs, "weight_addr");
    const int64_t out_addr = op::get_int(attrs, "out_addr");
    py::object bias_value = item(attrs, "bias_value");
    const auto data_shape = to_int_vector(item(attrs, "data_shape"), "data_shape");
    const auto weight_shape = to_int_vector(item(attrs, "weight_shape"), "weight_shape");
    const auto out_shape = to_int_vector(item(attrs, "out_shape"), "out_shape");
    int64_t stride_height = op::get_int(attrs, "stride_height");
    int64_t stride_width = op::get_int(attrs, "stride_width");
    // Both data_shape and out_shape are taken as batch, channel, height, width, and each entry is
    // fetched through mac::entry rather than by a bare index.
    const int64_t batch = mac::entry(data_shape, 0, "data_shape");
    const int64_t channel = mac::entry(data_shape, 1, "data_shape");
    int64_t data_height = mac::entry(data_shape, 2, "data_shape");
    int64_t data_width = mac::entry(data_shape, 3, "data_shape");
    const std::string data_format = name_of(item(attrs, "data_format"));
    const std::string weight_format = name_of(item(attrs, "weight_format"));
    const std::string out_format = name_of(item(attrs, "out_format"));
    const double data_scale = op::get_number(attrs, "data_scale");
    const double weight_scale = op::get_number(attrs, "weight_scale");
    const double out_scale = op::get_number(attrs, "out_scale");
    const int64_t out_channel = mac::entry(out_shape, 1, "out_shape");
    int64_t out_height = mac::entry(out_shape, 2, "out_shape");
    int64_t out_width = mac::entry(out_shape, 3, "out_shape");
    int64_t padding_top = op::get_int(attrs, "padding_top");
    int64_t padding_bottom = op::get_int(attrs, "padding_bottom");
    int64_t padding_left = op::get_int(attrs, "padding_left");
    int64_t padding_right = op::get_int(attrs, "padding_right");

    DsRequest r;
    r.cmd_addr = cmd_addr;
    r.data_addr = data_addr;
    r.weight_addr = weight_addr;
    r.out_addr = out_addr;
    // The depthwise layout carries each channel's bias inside the weight stream; an operator
    // whose bias constant that stream has already absorbed passes an empty list, which still
    // means the stream holds a bias. Only None means there is none.
    r.use_bias = !bias_value.is_none();
    r.batch = batch;
    r.channel = channel;
    r.data_height = data_height;
    r.data_width = data_width;
    r.out_batch = mac::entry(out_shape, 0, "out_shape");
    r.out_channel = out_channel;
    r.out_height = out_height;
    r.out_width = out_width;
    r.weight_shape = weight_shape;
    r.stride_height = stride_height;
    r.stride_width = stride_width;
    r.padding_top = padding_top;
    r.padding_bottom = padding_bottom;
    r.padding_left = padding_left;
    r.padding_right = padding_right;
    r.data_format = data_format;
    r.weight_format = weight_format;
    r.out_format = out_format;
    r.data_scale = data_scale;
    r.weight_scale = weight_scale;
    r.out_scale = out_scale;
    // An empty bias list counts as a bias here, so such a request still needs bias_scale; only
    // None makes it unnecessary.
    if (r.use_bias) r.bias_scale = op::get_number(attrs, "bias_scale");
    return r;
}

py::tuple gen_ds_conv2d(py::object self, py::handle attrs) {
    const DsRequest r = read_ds_request(attrs);
    const mac::Geometry g = mac::geometry();
    CommandStream out;
    // The column unit follows the switch, as for deconv, and not the request's formats. MAC_NUM is
    // passed in from the module, the same constant that get_ds_conv2d_params hands to the tiling.
    build_ds_conv2d(out, r, g.row_unit, mac::col_unit_by_switch(g), mac::module_constant("MAC_NUM"));
    return op::finish(self, out);
}

// Plans the weight stream channel by channel instead of in tiles, so no row or column unit is set.
// The host values are carried along unconverted, and only the shape and the bias length are
// examined here.
layout::HostLayout ds_conv2d_layout(py::handle attrs) {
    auto shape = to_int_vector(item(attrs, "weight_shape"), "weight_shape");
    layout::HostLayout l;
    l.value = item(attrs, "weight_value");
    l.bias = item(attrs, "bias_value");
    l.weight_format = item(attrs, "weight_format");
    // The value is dropped, since the bias takes the weights' format below; the call only looks
    // the key up along with the others.
    item(attrs, "bias_format");
    l.weight_scale = item(attrs, "weight_scale");
    l.bias_scale = item(attrs, "bias_scale");
    // The bias takes the element format of the weights it travels with.
    l.bias_format = l.weight_format;
    // Checks that four entries exist before the resize, which would otherwise fill a short shape
    // with zeros and turn the products below into 0.
    for (size_t i = 0; i < 4; ++i) mac::entry(shape, i, "weight_shape");
    shape.resize(4);
    l.plan.order = layout::WeightPlan::Order::Channels;
    l.plan.shape = shape;
    // The first two dimensions multiply to the taps of one channel and the last two to the channel
    // count. A shape of [3, 3, 32, 1] gives 9 taps and 32 channels. checked_mul is used because
    // the shape comes straight from the request.
    l.plan.taps = checked_mul(shape[0], shape[1]);
    l.plan.channels = checked_mul(shape[2], shape[3]);
    // The source must hold the kernel before the bias is looked at.
    layout::check_weight_size(l.value, shape);
    // Stays 0 when has_bias finds none, and the length check is then skipped. The slots are still
    // planned, with that zero length.
    int64_t bias_len = 0;
    if (mac::has_bias(l.bias)) {
        bias_len = static_cast<int64_t>(py::len(l.bias));
        // With 32 channels a list of 31 or 33 values is refused, because each channel's weights
        // travel with exactly one bias value.
        if (bias_len != l.plan.channels)
            fail_value("cannot reshape array of size " + std::to_string(bias_len) + " into shape (" +
                       std::to_string(l.plan.channels) + ",1): the bias needs one value per output channel");
    }
    l.plan.slots = layout::channel_bias_slots(l.plan.channels, l.plan.taps, bias_len);
    return l;
}

traffic::Traffic count_ds_conv2d(py::handle attrs, py::handle) {
    // Reads the request the way gen_cmd does, so the count rests on the same shapes, formats and
    // bias rule as the command.
    return traffic::counted_or_nothing([&] { return traffic::of_ds_conv2d(read_ds_request(attrs)); });
}

void bind_ds_conv2d(py::object cls) {
    def_method(cls, "gen_cmd", [](py::object self, py::object attrs) { return gen_ds_conv2d(self, attrs); },
               py::arg("attrs"));
    // The instance is ignored; the result depends on attrs alone and uses the same layout function
    // as the descriptor's plan_weights.
    def_method(cls, "update_weights", [](py::object, py::object attrs) { return layout::as_lists(ds_conv2d_layout(attrs)); },
               py::arg("attrs"));
    // A static method, so callers can ask for the tiling of one dimension without building a
    // command. is_width tells whether the lengths and the stride describe the width or the height.
    def_staticmethod(cls, "get_ds_conv2d_params",
                     [](int64_t in_unit, int64_t data_length, int64_t filter_length, int64_t stride, bool is_width) {
                         return to_host(depthwise_tiling(in_unit, data_length, filter_length, stride, is_width,
                                                             mac::module_constant("MAC_NUM")));
                     },
                     py::arg("in_unit"), py::arg("data_length"), py::arg("filter_length"), py::arg("stride"),
                     py::arg("is_width"));
}

CommandDescriptor ds_conv2d_descriptor() {
    // Place 4 puts the class between Conv2D at 3 and DeConv at 5. The 14 is the command's word
    // count, published on the class as DS_CONV2D_INS_NUM, so it has to agree with the words that
    // build_ds_conv2d emits and with the field table.
    CommandDescriptor d = mac_kind(4, "DepthwiseConv2d", "DepthwiseConv2dCmd", "DS_CONV2D_INS_NUM", 14, tables::DS_CONV2D);
    d.serves_weights = true;
    d.plan_weights = &ds_conv2d_layout;
    d.bind = &bind_ds_conv2d;
    d.traffic = &count_ds_conv2d;
    return d;
}
// Registers the kind as the module loads. It must stay at namespace scope, because a local object
// would register only when its function ran.
const KindRegistration ds_conv2d_kind(ds_conv2d_descriptor());

}  // namespace
}  // namespace npu::instr
