// Host edge of the scale rule, the weight scales and the zero state; what the parts share.
#include "bind_scale_calib.hpp"

namespace npu::scale_calib {

// `k` counts from 0, so an operator with two inputs accepts 0 and 1; the check comes before the
// list is indexed, so that the error can name the operator and its input count.
py::object input_of(const OpView& op, size_t k) {
    py::list in = op.inputs();
    if (k >= in.size())
        fail_index("[ERROR] " + op.name() + " has " + std::to_string(in.size()) + " inputs, input " + std::to_string(k) +
                   " is missing");
    return in[k];
}

namespace {

// The length is checked before indexing, so entries 1 (height) and 2 (width) exist whenever a
// value is returned.
int64_t entry(const std::vector<int64_t>& v, size_t k, const std::string& field, const std::string& name) {
    if (v.size() != 4) fail_value("[ERROR] " + name + ": " + field + " must hold four values in NHWC order");
    return v[k];
}

}  // namespace

// Only the height and width entries of strides and dilations are used; the batch and channel
// entries are ignored. The paddings are copied as the typed fields hold them, and their sign is
// checked later by check_mac_operands.
ConvGeometry conv_geometry_of(const OpView& op) {
    const ir::ConvFields* f = op.typed().conv_fields();
    if (!f) fail("[BUG] " + op.name() + " (" + op.type() + ") is not a convolution");
    const std::vector<int64_t>& strides = f->strides;
    const std::vector<int64_t>& dilations = f->dilations;
    ConvGeometry g;
    const std::string n = op.name();
    g.stride_h = entry(strides, 1, "strides", n);
    g.stride_w = entry(strides, 2, "strides", n);
    g.dilation_h = entry(dilations, 1, "dilations", n);
    g.dilation_w = entry(dilations, 2, "dilations", n);
    g.pad_top = f->pad_top, g.pad_bottom = f->pad_bottom, g.pad_left = f->pad_left, g.pad_right = f->pad_right;
    return g;
}

Range range_of_host(py::handle value, bool* floating) {
    py::array arr = py::array::ensure(value);
    if (!arr) throw py::error_already_set();
    const char kind = arr.dtype().kind();
    // Floats, signed and unsigned integers and booleans pass; complex, string and object arrays
    // are refused before any conversion to double is tried.
    if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b')
        fail_type("[ERROR] a tensor of numbers is expected, not one of dtype " + str_of(arr.dtype()));
    if (floating) *floating = kind == 'f';
    // Single-precision data is reduced in its own type, without a double copy. The other accepted
    // types, half precision and integers included, are converted to double first.
    if (kind == 'f' && arr.dtype().itemsize() == 4) {
        auto a = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(arr);
        return range_of(a.data(), static_cast<size_t>(a.size()));
    }
    auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(arr);
    if (!a) throw py::error_already_set();
    return range_of(a.data(), static_cast<size_t>(a.size()));
}

py::dict scale_record(py::object name, double scale, py::object max, DataFormat f, py::object id) {
    py::dict r;
    r["name"] = std::move(name);
    r["scale"] = py::float_(scale);
    r["max"] = std::move(max);
    r["format"] = format_name(f);
    r["id"] = std::move(id);
    return r;
}

// Config and the module attributes are read at each call, so a change made between two entries
// takes effect at the next one, while a run holding its RunSettings keeps the values it began
// with.
RunSettings read_settings() {
    py::object config = import_module("config").attr("Config");
    py::module_ m = this_module();
    RunSettings s;
    const bool compress = py::bool_(config.attr("DATA_COMPRESS_ENABLE"));
    s.format = compress ? DataFormat::Int8 : DataFormat::Int16;
    s.block = py::bool_(config.attr("BLOCK_QUANT"));
    s.units.row_unit = to_int(m.attr("ROW_UNIT"), "ROW_UNIT");
    // The column unit must follow the same flag as the format: int8 goes with COL_UNIT_8BIT, int16
    // with COL_UNIT_16BIT. The row unit is common to both.
    s.units.col_unit = to_int(m.attr(compress ? "COL_UNIT_8BIT" : "COL_UNIT_16BIT"), "COL_UNIT");
    s.progress_seconds = to_double(m.attr("PROGRESS_SECONDS"), "PROGRESS_SECONDS");
    return s;
}

py::list init_state(py::handle state_shapes) {
    py::module_ np = import("numpy");
    // Looked up on the module object at call time, so a replacement set there is the one used.
    py::object get_shape_num = this_module().attr("get_shape_num");
    py::list out;
    for (py::handle shape : py::reinterpret_borrow<py::iterable>(state_shapes))
        out.append(np.attr("zeros")(get_shape_num(shape)).attr("reshape")(shape));
    return out;
}

namespace {

// The scale of a host number, in double precision whatever its type.
py::object host_scale(py::handle abs_max, DataFormat f) { return py::float_(scale_of(to_double(abs_max, "abs_max"), f)); }

// Records come out in the order of `weight_ops`. The first weight with another format or without a
// value ends the whole call, so no partial list is returned.
py::list get_weight_scale(py::iterable weight_ops) {
    py::list out;
    for (py::handle h : weight_ops) {
        const OpView op(h);
        const std::string name = op.name(), format = op.format();
        print_line(name + ": " + format);
        DataFormat f;
        if (!format_named(format, f))
            fail("[BUG] weight " + name + " has format " + format + "; weight scales are made for int8 or int16");
        py::object value = op.value();
        if (value.is_none()) fail_value("[ERROR] weight " + name + " has no compile-time value");
        bool floating = true;
        // `floating` is filled by range_of_host and then decides the type of "max". Integer
        // weights from -3 to 5 have the absolute maximum 5, recorded as the int 5, and in int8 the
        // scale 5 / 127, about 0.0394.
        const double abs_max = checked_abs_max(range_of_host(value, &floating), "weight " + name);
        out.append(scale_record(py::str(name), scale_of(abs_max, f), plain_number(abs_max, floating), f, op.uid_object()));
    }
    return out;
}

}  // namespace

// The two scale functions take a plain object and convert it through host_scale, so they differ
// only in the format they pass on.
void bind_weights(py::module_& m) {
    m.def("get_int16_scale", [](py::object abs_max) { return host_scale(abs_max, DataFormat::Int16); },
          py::arg("abs_max"), "abs_max / 32767; an absolute maximum of 0 gives the step of the range [-1, 1].");
    m.def("get_int8_scale", [](py::object abs_max) { return host_scale(abs_max, DataFormat::Int8); },
          py::arg("abs_max"), "abs_max / 127; an absolute maximum of 0 gives the step of the range [-1, 1].");
    m.def("get_weight_scale", &get_weight_scale, py::arg("weight_ops"),
          "One scale record per weight operator, by its format (\"int8\" or \"int16\").");
    m.def("init_state", &init_state, py::arg("state_shapes"));
}

}  // namespace npu::scale_calib
