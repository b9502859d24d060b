// Conv2DCmd and DeConvCmd: one 12-word conv2d (type 65) or deconv (type 68) command
// per request, and the tile-ordered weight streams the commands read.
#include <string>
#include <vector>

#include "bind_command_classes.hpp"
#include "conv_cmd.hpp"
#include "command_descriptor.hpp"
#include "common/shape_math.hpp"
#include "bind_mac_common.hpp"
#include "bind_op_request.hpp"
#include "mcu_time_cmd.hpp"
#include "bind_request_completion.hpp"
#include "tables_mac.hpp"
#include "bind_traffic.hpp"
#include "request_traffic.hpp"
#include "bind_weight_layout.hpp"

namespace npu::instr {
namespace {

// The position of a key is its index in ConvRequest::geometry, so stride_height lands in
// geometry[2]. Reordering the names would silently swap values.
constexpr const char* GEOMETRY_KEYS[8] = {"dilation_height", "dilation_width", "stride_height", "stride_width",
                                           "padding_top",     "padding_bottom", "padding_left",  "padding_right"};

// Command generation and traffic counting both read requests here, so they see the same values.
// The order of the reads decides which bad key is reported first; deconv reads its formats before
// the geometry and conv2d after it.
ConvRequest read_conv_request(py::handle attrs, bool deconv) {
    ConvRequest r;
    r.cmd_addr = op::get_int(attrs, "cmd_addr");
    r.data_addr = op::get_int(attrs, "data_addr");
    r.weight_addr = op::get_int(attrs, "weight_addr");
    r.out_addr = op::get_int(attrs, "out_addr");
    py::object bias_value = item(attrs, "bias_value");
    r.data_shape = to_int_vector(item(attrs, "data_shape"), "data_shape");
    r.weight_shape = to_int_vector(item(attrs, "weight_shape"), "weight_shape");
    r.out_shape = to_int_vector(item(attrs, "out_shape"), "out_shape");
    auto formats = [&] {
        r.data_format = name_of(item(attrs, "data_format"));
        r.weight_format = name_of(item(attrs, "weight_format"));
        r.out_format = name_of(item(attrs, "out_format"));
    };
    if (deconv) formats();
    for (int i = 0; i < 8; ++i) r.geometry[i] = op::get_int(attrs, GEOMETRY_KEYS[i]);
    if (!deconv) formats();
    r.data_scale = op::get_number(attrs, "data_scale");
    r.weight_scale = op::get_number(attrs, "weight_scale");
    r.out_scale = op::get_number(attrs, "out_scale");
    // A command adds a bias exactly when its laid-out weight stream carries one.
    r.use_bias = mac::has_bias(bias_value);
    // Read only when there is a bias, so a request without one need not carry a usable bias_scale.
    if (r.use_bias) r.bias_scale = op::get_number(attrs, "bias_scale");
    return r;
}

template <bool Deconv>
py::tuple gen_conv(py::object self, py::handle attrs) {
    const ConvRequest r = read_conv_request(attrs, Deconv);
    const mac::Geometry g = mac::geometry();
    CommandStream out;
    // The compression switch is consulted for deconv alone; for conv2d the && stops first and
    // passes false.
    build_conv(out, r, Deconv, g, Deconv && mac::data_compress_enabled());
    return op::finish(self, out);
}

// A format key of a layout request as the command will see it: a missing key, None or
// a weight layout tag counts as "int16", the format that requests without one get.
std::string command_format(py::handle attrs, const char* key) {
    py::str k(key);
    const int present = PySequence_Contains(attrs.ptr(), k.ptr());
    // A negative result means that the membership test itself raised, and the pending Python error
    // has to be passed on rather than taken as present.
    if (present < 0) throw py::error_already_set();
    if (!present) return "int16";
    py::object value = item(attrs, key);
    if (value.is_none() || is_layout_tag(value)) return "int16";
    return name_of(value);
}

// The host values stay as owned references, unconverted, while the shape has exactly four entries
// once read_layout_keys returns.
struct LayoutKeys {
    std::vector<int64_t> shape;
    py::object value, bias, weight_format, bias_format, weight_scale, bias_scale;
};

LayoutKeys read_layout_keys(py::handle attrs) {
    LayoutKeys k;
    k.shape = to_int_vector(item(attrs, "weight_shape"), "weight_shape");
    k.value = item(attrs, "weight_value");
    k.bias = item(attrs, "bias_value");
    k.weight_format = item(attrs, "weight_format");
    k.bias_format = item(attrs, "bias_format");
    k.weight_scale = item(attrs, "weight_scale");
    k.bias_scale = item(attrs, "bias_scale");
    // The results are dropped because only the check on each entry matters. It has to come before
    // the resize, which would pad a short shape with zeros; a longer shape loses its extra
    // entries.
    for (size_t i = 0; i < 4; ++i) mac::entry(k.shape, i, "weight_shape");
    k.shape.resize(4);
    return k;
}

layout::HostLayout conv_layout(py::handle attrs, bool deconv) {
    // The column unit chosen below has to match the one the command uses, since the command reads
    // the weight stream in the tile order planned here.
    const LayoutKeys k = read_layout_keys(attrs);
    const bool use_bias = mac::has_bias(k.bias);
    const mac::Geometry g = mac::geometry();
    int64_t col_unit = 0;
    if (deconv) {
        // Deconv takes its unit from the switch and ignores the request's formats.
        col_unit = mac::col_unit_by_switch(g);
    } else {
        // The conv2d command's own rule, on the formats the command will be given.
        col_unit = mac::conv_col_unit(g, command_format(attrs, "data_format"), command_format(attrs, "weight_format"),
                                      command_format(attrs, "out_format"));
        if (col_unit == 0) col_unit = g.col_unit_16bit;  // fp16 weights: 16-bit codes
    }
    // The braces fill the fields by position, with each scale before its format, the reverse of
    // LayoutKeys. All six are host objects, so the compiler would not notice a swap. The plan
    // starts empty and is filled below.
    layout::HostLayout l{{}, k.value, k.bias, k.weight_scale, k.weight_format, k.bias_scale, k.bias_format};
    l.plan.shape = k.shape;
    l.plan.view = deconv ? layout::deconv_view(k.shape[0], k.shape[1], k.shape[2], k.shape[3])
                         : layout::conv_view(k.shape[0], k.shape[1], k.shape[2], k.shape[3]);
    l.plan.row_unit = g.row_unit;
    l.plan.col_unit = col_unit;
    // Without a bias the length is 0 and py::len is not called, as it would raise on None.
    const int64_t bias_len = use_bias ? static_cast<int64_t>(py::len(k.bias)) : 0;
    l.plan.slots = layout::tile_bias_slots(l.plan.view, g.row_unit, col_unit, bias_len);
    return l;
}

// These wrappers fix the deconv flag so that a descriptor can hold a plain function pointer.
layout::HostLayout conv2d_layout(py::handle attrs) { return conv_layout(attrs, false); }
layout::HostLayout deconv_layout(py::handle attrs) { return conv_layout(attrs, true); }

traffic::Traffic count_conv2d(py::handle attrs, py::handle) {
    // Going through read_conv_request makes the count depend on the same keys as gen_cmd,
    // including the bias rule.
    return traffic::counted_or_nothing([&] { return traffic::of_conv(read_conv_request(attrs, false), false); });
}
traffic::Traffic count_deconv(py::handle attrs, py::handle) {
    return traffic::counted_or_nothing([&] { return traffic::of_conv(read_conv_request(attrs, true), true); });
}

template <bool Deconv>
void bind_conv(py::object cls) {
    def_method(cls, "gen_cmd", [](py::object self, py::object attrs) { return gen_conv<Deconv>(self, attrs); },
               py::arg("attrs"));
    // Uses the same conv_layout as the descriptor's plan_weights, so both routes plan one layout.
    // The instance is not used.
    def_method(cls, "update_weights",
               [](py::object, py::object attrs) { return layout::as_lists(conv_layout(attrs, Deconv)); },
               py::arg("attrs"));
}

CommandDescriptor conv2d_descriptor() {
    // The leading number is the class's place in module order; conv2d takes 3 and deconv 5, with
    // the depthwise kind at 4 between them.
    CommandDescriptor d = mac_kind(3, "Conv2D", "Conv2DCmd", "CONV2D_INS_NUM", CONV_INS_NUM, tables::CONV2D);
    d.serves_weights = true;
    d.plan_weights = &conv2d_layout;
    d.bind = &bind_conv<false>;
    d.traffic = &count_conv2d;
    return d;
}
// Constructed when the module is loaded, which registers the kind before create_classes walks the
// list. Nothing needs to refer to it by name.
const KindRegistration conv2d_kind(conv2d_descriptor());
CommandDescriptor deconv_descriptor() {
    CommandDescriptor d = mac_kind(5, "DeConv", "DeConvCmd", "DECONV_INS_NUM", CONV_INS_NUM, tables::DECONV);
    d.serves_weights = true;
    d.plan_weights = &deconv_layout;
    d.bind = &bind_conv<true>;
    d.traffic = &count_deconv;
    return d;
}
const KindRegistration deconv_kind(deconv_descriptor());

}  // namespace
}  // namespace npu::instr
