// npu_compiler.v120.dwconv_tiler: a depthwise convolution too large for the cache, computed
// unit by unit through it. The host's lists and dicts are read into the plain core
// (dwconv_units.hpp), which builds each unit's Copy, ds_conv2d and Copy requests on the
// command generator's core; the words come back as the pair (kind names, words).
#include <string>
#include <vector>

#include "commands/instr_gen/bind_command_stream.hpp"
#include "commands/instr_gen/weight_order.hpp"
#include "commands/instr_gen/request_limits.hpp"
#include "common/data_formats.hpp"
#include "common/shape_math.hpp"
#include "dwconv_units.hpp"
#include "host/python_host.hpp"
#include "host/unit_channels_host.hpp"

using namespace npu;
namespace dw = npu::dwconv;

namespace {

dw::Dims dims(py::handle seq, const char* what) { return to_int_vector(seq, what); }

// The unit dictionary of the sizing, entries in this order.
constexpr const char* UNIT_SIZE_KEYS[] = {"out_h", "out_w", "in_h", "in_w"};

py::dict to_host(const dw::UnitSize& u) {
    py::dict d;
    const int64_t values[] = {u.out_h, u.out_w, u.in_h, u.in_w};
    for (size_t i = 0; i < 4; ++i) d[UNIT_SIZE_KEYS[i]] = values[i];
    return d;
}

dw::UnitSize read_unit_size(py::handle d) {
    dw::UnitSize u;
    int64_t* fields[] = {&u.out_h, &u.out_w, &u.in_h, &u.in_w};
    for (size_t i = 0; i < 4; ++i) *fields[i] = int_item(d, UNIT_SIZE_KEYS[i]);
    return u;
}

// The unit record, entries in this order.
constexpr const char* UNIT_KEYS[] = {"unit_p_t",  "unit_p_b",   "unit_p_l",        "unit_p_r",
                                     "copy_in_h", "copy_in_w",  "copy_out_h",      "copy_out_w",
                                     "copy_in_h_index", "copy_in_w_index", "copy_out_h_index", "copy_out_w_index"};

int64_t* unit_fields(dw::Unit& u, size_t i) {
    int64_t* fields[] = {&u.unit_p_t,        &u.unit_p_b,        &u.unit_p_l,         &u.unit_p_r,
                         &u.copy_in_h,       &u.copy_in_w,       &u.copy_out_h,       &u.copy_out_w,
                         &u.copy_in_h_index, &u.copy_in_w_index, &u.copy_out_h_index, &u.copy_out_w_index};
    return fields[i];
}

py::dict to_host(dw::Unit u) {
    py::dict d;
    for (size_t i = 0; i < 12; ++i) d[UNIT_KEYS[i]] = *unit_fields(u, i);
    return d;
}

dw::Unit read_unit(py::handle d) {
    dw::Unit u;
    for (size_t i = 0; i < 12; ++i) *unit_fields(u, i) = int_item(d, UNIT_KEYS[i]);
    return u;
}

// attrs[key], or no object when the request lacks it.
py::object entry(py::handle attrs, const char* key) {
    py::str k(key);
    const int present = PySequence_Contains(attrs.ptr(), k.ptr());
    if (present < 0) throw py::error_already_set();
    return present ? item(attrs, key) : py::object();
}

bool is_layout_tag(const py::object& v) {
    instr::WeightOrder order;
    return PyUnicode_Check(v.ptr()) && instr::weight_order(v.cast<std::string>(), order);
}

// A format entry as the generator completes it: missing, or a layout tag, is "int16" (the
// depthwise command is a MAC-array kind).
std::string format_entry(py::handle attrs, const char* key) {
    py::object v = entry(attrs, key);
    if (!v || is_layout_tag(v)) return "int16";
    return name_of(v);
}

double scale_entry(py::handle attrs, const char* key) {
    py::object v = entry(attrs, key);
    return v ? to_double(v, key) : 1.0;
}

[[noreturn]] void refuse(const std::string& key, const py::object& value, const std::string& why) {
    fail("[ERROR] gen_op_cmd DepthwiseConv2d: " + key + " " + repr_of(value) + " " + why);
}

// The whole layer's ds_conv2d request, completed as the generator's entry completes it;
// the entries each unit sets itself (shapes, data addresses, paddings) are not read.
instr::DsRequest read_layer_request(py::handle attrs) {
    if (!PyDict_Check(attrs.ptr())) fail_type("cmd_attrs must be a dict, not " + type_name(attrs));
    instr::DsRequest r;
    py::object cmd_addr = item(attrs, "cmd_addr");
    r.cmd_addr = to_int(cmd_addr, "cmd_addr");
    if (r.cmd_addr < 0) refuse("cmd_addr", cmd_addr, "is negative: a command lies at an address of 0 or more");
    r.weight_addr = int_item(attrs, "weight_addr");
    r.use_bias = !item(attrs, "bias_value").is_none();
    r.weight_shape = dims(item(attrs, "weight_shape"), "weight_shape");
    py::object weight_format = entry(attrs, "weight_format");
    instr::WeightOrder order;
    if (weight_format && PyUnicode_Check(weight_format.ptr()) &&
        instr::weight_order(weight_format.cast<std::string>(), order) && instr::needs_reorder(order))
        r.weight_shape = instr::generator_shape(order, r.weight_shape);
    for (int64_t d : r.weight_shape)
        if (!instr::limits::dimension_fits(d))
            refuse("weight_shape", item(attrs, "weight_shape"), "has a dimension outside 0 .. 2^32 - 1");
    r.stride_height = int_item(attrs, "stride_height");
    r.stride_width = int_item(attrs, "stride_width");
    r.data_format = format_entry(attrs, "data_format");
    r.weight_format = format_entry(attrs, "weight_format");
    r.out_format = format_entry(attrs, "out_format");
    r.data_scale = scale_entry(attrs, "data_scale");
    r.weight_scale = scale_entry(attrs, "weight_scale");
    r.out_scale = scale_entry(attrs, "out_scale");
    if (!instr::limits::output_scale_fits(r.out_scale))
        refuse("out_scale", item(attrs, "out_scale"), "must be a finite number of 0 or more");
    if (r.use_bias) r.bias_scale = to_double(item(attrs, "bias_scale"), "bias_scale");
    return r;
}

// The entries of ds_conv_info a unit reads, in the order it reads them; the layer's
// request is read once they are all there.
struct ConvInfo {
    py::object cmd_op, cmd_attrs;
    dw::Layer layer;
};

ConvInfo read_conv_info(py::handle info) {
    ConvInfo c;
    c.cmd_op = item(info, "cmd_op");
    c.cmd_attrs = item(info, "cmd_attrs");
    c.layer.in_addr_type = name_of(item(info, "in_addr_type"));
    c.layer.in_addr = int_item(info, "in_addr");
    c.layer.out_addr_type = name_of(item(info, "out_addr_type"));
    c.layer.out_addr = int_item(info, "out_addr");
    return c;
}

// The unit's middle command is the depthwise command; no other kind computes a unit.
void read_layer(ConvInfo& c) {
    if (name_of(c.cmd_op) != "DepthwiseConv2d")
        fail("[ERROR] dsconv units are computed by DepthwiseConv2d commands, not " + name_of(c.cmd_op));
    c.layer.cmd_attrs = read_layer_request(c.cmd_attrs);
}

// What the commands take from the settings, read once per call: the MAC-array geometry as
// the generator publishes it, the compression switch and the op units of the formats.
dw::Settings read_settings(const dw::Layer& layer) {
    py::module_ generator = import_module("instr_gen");
    auto constant = [&](const char* name) { return to_int(generator.attr(name), name); };
    dw::Settings s;
    s.row_unit = constant("ROW_UNIT");
    const int compress = PyObject_IsTrue(config_attr("DATA_COMPRESS_ENABLE").ptr());
    if (compress < 0) throw py::error_already_set();
    s.col_unit = compress ? constant("COL_UNIT_8BIT") : constant("COL_UNIT_16BIT");
    s.mac_num = constant("MAC_NUM");
    s.copy_in_unit_channel = op_unit_channel(std::vector<std::string>{layer.cmd_attrs.data_format});
    s.copy_out_unit_channel = op_unit_channel(std::vector<std::string>{layer.cmd_attrs.out_format});
    return s;
}

py::tuple sizing(py::object in_shape, py::object w_shape, py::object out_shape, py::object w_format,
                 py::object strides, py::object cache_size) {
    const dw::UnitSizing r = dw::unit_in_out_hw(dims(in_shape, "in_shape"), dims(w_shape, "w_shape"),
                                                dims(out_shape, "out_shape"), name_of(w_format),
                                                dims(strides, "strides"), to_int(cache_size, "cache_size"));
    return py::make_tuple(r.data_cache_size, to_host(r.unit));
}

py::tuple unit_ds_conv(py::object in_shape, py::object w_shape, py::object out_shape, py::object w_format,
                       py::object unit_attrs, py::object cache_in_addr, py::object cache_out_addr,
                       py::object ds_conv_info) {
    ConvInfo info = read_conv_info(ds_conv_info);
    const dw::Unit u = read_unit(unit_attrs);
    const std::string format = name_of(w_format);
    dw::weight_layout(format);
    read_layer(info);
    instr::CommandStream out;
    dw::unit_commands(out, dims(in_shape, "in_shape"), dims(w_shape, "w_shape"), dims(out_shape, "out_shape"), format,
                      u, to_int(cache_in_addr, "cache_in_addr"), to_int(cache_out_addr, "cache_out_addr"), info.layer,
                      read_settings(info.layer), info.layer.cmd_attrs.cmd_addr);
    return instr::to_host(out);
}

py::tuple dwconv_tiler_cmd(py::object in_shape, py::object w_shape, py::object out_shape, py::object w_format,
                           py::object strides, py::object padding, py::object unit_io_hw, py::object ds_conv_info) {
    const dw::Dims in = dims(in_shape, "in_shape"), w = dims(w_shape, "w_shape"), out = dims(out_shape, "out_shape");
    const std::string format = name_of(w_format);
    const dw::UnitSize unit = read_unit_size(unit_io_hw);
    const dw::Dims st = dims(strides, "strides"), pad = dims(padding, "padding");
    // The format and the unit are judged before anything of the layer is read.
    dw::units(in, w, out, format, st, pad, unit);
    const int64_t cache_addr = int_item(ds_conv_info, "cache_addr");
    ConvInfo info = read_conv_info(ds_conv_info);
    read_layer(info);
    return instr::to_host(
        dw::tiled_commands(in, w, out, format, st, pad, unit, cache_addr, info.layer, read_settings(info.layer)));
}

py::list units_of(py::object in_shape, py::object w_shape, py::object out_shape, py::object w_format,
                  py::object strides, py::object padding, py::object unit_io_hw) {
    py::list out;
    for (const dw::Unit& u : dw::units(dims(in_shape, "in_shape"), dims(w_shape, "w_shape"),
                                       dims(out_shape, "out_shape"), name_of(w_format), dims(strides, "strides"),
                                       dims(padding, "padding"), read_unit_size(unit_io_hw)))
        out.append(to_host(u));
    return out;
}

}  // namespace

NPU_MODULE(dwconv_tiler, m) {
    m.doc() = "Depthwise convolutions computed in units through the cache.";
    m.attr("instr_gen") = import_module("instr_gen");
    py::module_ planner = import_module("memory_planner");
    m.attr("get_relative_addr") = planner.attr("get_relative_addr");
    m.attr("get_addr_type") = planner.attr("get_addr_type");
    // the element size and the tile alignment the sizing uses, as numeric support gives them too
    m.attr("S16_SIZE") = S16_SIZE;
    m.def("align_4B", [](py::object x) { return align_4B(to_int(x, "x")); }, py::arg("x"),
          "x (a byte count) rounded up to a multiple of 4.");

    m.def("dsconv_get_unit_in_out_hw", &sizing, py::arg("in_shape"), py::arg("w_shape"), py::arg("out_shape"),
          py::arg("w_format"), py::arg("strides"), py::arg("cache_size"),
          "(data_cache_size, {out_h, out_w, in_h, in_w}) of the largest unit that fits cache_size bytes.");
    m.def("unit_ds_conv", &unit_ds_conv, py::arg("in_shape"), py::arg("w_shape"), py::arg("out_shape"),
          py::arg("w_format"), py::arg("unit_attrs"), py::arg("cache_in_addr"), py::arg("cache_out_addr"),
          py::arg("ds_conv_info"), "(kind names, words) of one unit: Copy in, the depthwise command, Copy out.");
    m.def("dwconv_tiler_cmd", &dwconv_tiler_cmd, py::arg("in_shape"), py::arg("w_shape"), py::arg("out_shape"),
          py::arg("w_format"), py::arg("strides"), py::arg("padding"), py::arg("unit_io_hw"),
          py::arg("ds_conv_info"), "(kind names, words) of every unit, chained from the layer's cmd_addr.");
    m.def("_units", &units_of, py::arg("in_shape"), py::arg("w_shape"), py::arg("out_shape"), py::arg("w_format"),
          py::arg("strides"), py::arg("padding"), py::arg("unit_io_hw"),
          "The unit records dwconv_tiler_cmd computes, in its order.");
}
