// The padding, convolution and pooling families on the host: the node's attributes decoded
// into the typed fields, the merge of a convolution and an add from the host's material
// list, and the host members under their own names (the hooks are conv.cpp's).
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "bind_family_fields.hpp"
#include "bind_extra_attrs.hpp"
#include "bind_node_attrs.hpp"
#include "bind_operator.hpp"
#include "bind_source_families.hpp"
#include "conv_arith.hpp"
#include "op_protocol.hpp"
#include "ops_conv.hpp"

namespace npu::firstgen {
namespace {

// The byte string of attribute `key` (field `s`), also kept under `key` among the extra
// attributes; the integers of a list attribute (field `list.i`) likewise.
std::string text_attr(Operator& op, const char* key) {
    // The text is copied into a string of its own, so the typed field the caller fills and the
    // entry among the extra attributes hold the same bytes without sharing storage.
    const std::string text(required_attr(op, key).text(graphdef::ATTR_S));
    op.extra_attr_.set(key, ExtraBytes{text});
    return text;
}

// As with text_attr, the entry is set only once the read has succeeded: a missing attribute throws
// first and leaves the extra attributes as they were.
Dims list_attr(Operator& op, const char* key) {
    Dims values = required_attr(op, key).list_ints();
    op.extra_attr_.set(key, values);
    return values;
}

// Runs `read`: an attribute the node lacks ends the reading, kept as unread for the shape
// step, which refuses it.
template <class Read>
void read_node_attrs(Operator& op, Read read) {
    // Cleared first, so that a second reading through `_parse_attrs` doesn't keep the error of an
    // earlier one.
    op.attrs_error_.clear();
    try {
        // Fields are assigned one by one and nothing is rolled back. If a convolution lacks
        // "strides", padding_ is already set, while strides_ and data_format_ keep what they held
        // before.
        read();
    } catch (const Error& e) {
        // Only Error is kept for later; an exception of another type goes on to the caller.
        keep_unread(op, e.what());
    }
}

// The host list these entries return, built straight into a list of the right length. A
// dilated filter is mostly the zeros between its taps: every +0.0 entry is one shared
// float (floats are immutable, so no reader can tell).
py::list float_list(const std::vector<double>& values) {
    // The list starts with empty slots, so each one must be filled before the list reaches the
    // host. If an entry can't be made, the throw drops the partly filled list, which Python
    // allows.
    py::list out(values.size());
    py::float_ zero(0.0);
    for (size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        PyObject* item;
        // -0.0 compares equal to 0.0, so the sign bit is tested too and a negative zero gets its
        // own float with its sign kept. For {0.0, -0.0, 1.5} the first entry is the shared object
        // and the other two are new.
        if (v == 0.0 && !std::signbit(v)) {
            // PyList_SET_ITEM takes over one reference per slot. The shared zero therefore needs
            // an extra reference for each entry, or it would be freed while the list still points
            // to it.
            item = zero.inc_ref().ptr();
        } else {
            item = PyFloat_FromDouble(v);
            if (!item) throw py::error_already_set();
        }
        PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i), item);
    }
    return out;
}

// Small integers are the host's shared objects already.
py::list int_list(const std::vector<uint8_t>& values) {
    // Filled as in float_list: PyLong_FromLong returns a reference that the slot takes over, so no
    // count is raised here.
    py::list out(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* item = PyLong_FromLong(values[i]);
        if (!item) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i), item);
    }
    return out;
}

// The order of the reads decides which missing attribute is reported, since the first one ends the
// reading. "dilations" is the exception: it is looked up with has() first, so its absence is no
// error.
void parse_conv_attrs(OpsConv2DBase& o) {
    read_node_attrs(o, [&] {
        o.padding_ = text_attr(o, "padding");
        o.strides_ = list_attr(o, "strides");
        o.data_format_ = text_attr(o, "data_format");
        // TensorFlow writes "dilations" on every convolution; a graph made by hand may lack
        // it (no dilation). An empty list is TensorFlow's default too.
        if (node_attrs(o).has("dilations")) {
            // Absent or empty, the attribute leaves dilations_ untouched. Unlike the other
            // attributes, it isn't copied to the extra attributes here.
            Dims dilations = node_attrs(o).value("dilations").list_ints();
            if (!dilations.empty()) o.dilations_ = std::move(dilations);
        }
    });
}

// All four attributes are required here; the first one missing ends the reading, and the fields
// after it stay as they were.
void parse_pool_attrs(OpsPoolBase& o) {
    read_node_attrs(o, [&] {
        o.padding_ = text_attr(o, "padding");
        o.ksize_ = list_attr(o, "ksize");
        o.strides_ = list_attr(o, "strides");
        o.data_format_ = text_attr(o, "data_format");
    });
}

// Turns the host's arguments into operators for the member function of the same name. The order of
// the material matters: entry 0 is passed as the convolution and entry 1 as the add.
void init_merged(OpsConv2DAdd& o, py::object material_ops, py::object relative_op, py::object position) {
    const py::sequence material = py::reinterpret_borrow<py::sequence>(material_ops);
    if (py::len(material) != 2) fail("[BUG] " + o.name_ + " Conv2DAdd is made of a convolution and an add");
    // A relative operator of None becomes a null pointer. `position` is then never converted, so
    // the host may pass anything for it, and Position::After only fills the argument.
    Operator* relative = relative_op.is_none() ? nullptr : &operator_of(relative_op);
    o.init_merged(operator_of(material[0]), operator_of(material[1]), relative,
                  relative ? position_of(position) : Position::After);
}

}  // namespace

// Attributes are decoded just for the type names listed in each entry. An operator of another type
// in the same family keeps its optional fields unset, and the host reads those as None.
void add_conv_fields(FamilyFields& list) {
    list.add<OpsConv2DBase>([](OpsConv2DBase& conv) {
        conv.is_resident_ = false;
        if (conv.type_ == "Conv2D" || conv.type_ == "DepthwiseConv2dNative" || conv.type_ == "Conv2DBackpropInput")
            parse_conv_attrs(conv);
    });
    list.add<OpsConv2DAdd>([](OpsConv2DAdd& merged) {
        merged.input_num_ = 3;
        merged.use_fc_ = false;
    });
    list.add<OpsPad>([](OpsPad& op) { op.is_resident_ = true; });
    list.add<OpsPoolBase>([](OpsPoolBase& pool) {
        pool.is_resident_ = false;
        if (pool.type_ == "MaxPool" || pool.type_ == "AvgPool") parse_pool_attrs(pool);
    });
}

// The classes named here, and OpsBase with its `init`, must already be in `m`, because each is
// looked up as an attribute and a missing one raises.
void bind_conv_members(py::module_& m) {
    py::object pad_base = m.attr("OpsPadBase");
    // The order is that of the pads_ array: index 0 is top, 1 bottom, 2 left and 3 right. The
    // pooling class below uses the same names and indices.
    const char* names[] = {"_pad_top", "_pad_bottom", "_pad_left", "_pad_right"};
    // `i` is captured by value because the accessors are called long after the loop has ended.
    for (size_t i = 0; i < 4; ++i)
        def_host_property(
            pad_base, names[i], [i](OpsPadBase& o) { return o.pads_[i]; },
            [i](OpsPadBase& o, int64_t v) { o.pads_[i] = v; });
    py::object conv = m.attr("OpsConv2DBase");
    def_host_property(
        conv, "_need_ds_padding_copy", [](OpsConv2DBase& o) { return o.need_ds_padding_copy_; },
        [](OpsConv2DBase& o, bool v) { o.need_ds_padding_copy_ = v; });
    def_host_property(
        conv, "_use_fc", [](OpsConv2DBase& o) { return o.use_fc_; }, [](OpsConv2DBase& o, bool v) { o.use_fc_ = v; });
    def_host_property(
        conv, "_dilation_h", [](OpsConv2DBase& o) { return o.dilation_h_; },
        [](OpsConv2DBase& o, int64_t v) { o.dilation_h_ = v; });
    def_host_property(
        conv, "_dilation_w", [](OpsConv2DBase& o) { return o.dilation_w_; },
        [](OpsConv2DBase& o, int64_t v) { o.dilation_w_ = v; });
    // Bound with a getter alone, as are the decoded attributes below, whereas the flags and
    // dilation factors above also take a setter.
    def_host_property(conv, "_nhwc", [](OpsConv2DBase& o) { return o.nhwc_; });
    // An unset field reads as None, which keeps it apart from an empty byte string. The helper is
    // captured by copy, since the getters outlive this function.
    auto bytes_or_none = [](const std::optional<std::string>& s) -> py::object {
        return s ? py::object(py::bytes(*s)) : py::object(py::none());
    };
    def_host_property(conv, "_padding", [bytes_or_none](OpsConv2DBase& o) { return bytes_or_none(o.padding_); });
    def_host_property(conv, "_data_format",
                      [bytes_or_none](OpsConv2DBase& o) { return bytes_or_none(o.data_format_); });
    def_host_property(conv, "_strides", [](OpsConv2DBase& o) -> py::object {
        return o.strides_ ? py::object(py::cast(*o.strides_)) : py::object(py::none());
    });
    // Decodes again whatever type_ is, without the type test of add_conv_fields. A missing
    // attribute doesn't raise here either; it is kept as unread.
    def_method(conv, "_parse_attrs", [](OpsConv2DBase& o) { parse_conv_attrs(o); });
    py::object pool = m.attr("OpsPoolBase");
    for (size_t i = 0; i < 4; ++i)
        def_host_property(
            pool, names[i], [i](OpsPoolBase& o) { return o.pads_[i]; }, [i](OpsPoolBase& o, int64_t v) { o.pads_[i] = v; });
    def_host_property(pool, "_nhwc", [](OpsPoolBase& o) { return o.nhwc_; });
    def_host_property(pool, "_padding", [bytes_or_none](OpsPoolBase& o) { return bytes_or_none(o.padding_); });
    def_host_property(pool, "_data_format", [bytes_or_none](OpsPoolBase& o) { return bytes_or_none(o.data_format_); });
    auto list_or_none = [](const std::optional<Dims>& d) -> py::object {
        return d ? py::object(py::cast(*d)) : py::object(py::none());
    };
    def_host_property(pool, "_ksize", [list_or_none](OpsPoolBase& o) { return list_or_none(o.ksize_); });
    def_host_property(pool, "_strides", [list_or_none](OpsPoolBase& o) { return list_or_none(o.strides_); });
    def_method(pool, "_parse_attrs", [](OpsPoolBase& o) { parse_pool_attrs(o); });
    def_method(conv, "is_optimized_by_fc", [](OpsConv2DBase& o) {
        const InputList in = inputs_of(o);
        // The size is tested before input 1, the filter, is indexed, and its shape before it is
        // dereferenced. An unset data format is passed on as an empty string.
        if (in.size() < 2 || !shown_shape(*in[1])) fail("[ERROR] " + o.name_ + " the filter has no shape yet");
        return optimized_by_fc(o.type_, o.data_format_.value_or(""), *shown_shape(*in[1]));
    });
    py::object transposed = m.attr("OpsConv2DBackpropInput");
    def_host_property(transposed, "_real_in_height", [](OpsConv2DBackpropInput& o) { return o.real_in_height_; });
    def_host_property(transposed, "_real_in_width", [](OpsConv2DBackpropInput& o) { return o.real_in_width_; });
    py::object merged = m.attr("OpsConv2DAdd");
    auto text_or_none = [](const std::optional<std::string>& s) -> py::object {
        return s ? py::object(py::str(*s)) : py::object(py::none());
    };
    def_host_property(merged, "_conv_type", [text_or_none](OpsConv2DAdd& o) { return text_or_none(o.conv_type_); });
    // init(material_ops, relative_op, position) merges; the base form with input and
    // output lists still places the operator as any other
    py::object base_init = m.attr("OpsBase").attr("init");
    def_method(merged, "init", [base_init](OpsConv2DAdd& o, py::args args) {
        // The count alone picks the form, and it excludes the operator itself: four arguments go
        // to the base `init`, three are a merge, and any other number is a type error. The comma
        // with void() drops the base's result so that both paths return nothing.
        if (args.size() == 4) return base_init(host_of(o), *args), void();
        if (args.size() != 3) fail_type("init() takes material_ops, relative_op and position");
        init_merged(o, args[0], args[1], args[2]);
    });
    def_method(
        merged, "insert",
        [](OpsConv2DAdd& o, py::object conv, py::object add) { o.insert_merged(operator_of(conv), operator_of(add)); },
        py::arg("conv2d_op"), py::arg("add_op"));
    def_method(
        merged, "gen_shape",
        [](OpsConv2DAdd& o, py::object add) { return add.is_none() ? o.gen_shape() : o.shape_from(operator_of(add)); },
        py::arg("add_op") = py::none());
    def_method(
        merged, "prepare_content",
        [](OpsConv2DAdd& o, py::object add) {
            // Without an add the call does nothing.
            if (!add.is_none()) o.content_from(operator_of(add));
        },
        py::arg("add_op") = py::none());
    // The operator itself isn't used; the result depends on the thirteen numbers alone. They are
    // passed on by position, so the lambda's parameters, the braced list and the py::arg names
    // must keep one order: a swap of two integers would still compile.
    def_method(
        conv, "_get_batch_flags",
        [](OpsConv2DBase&, int64_t begin_h, int64_t begin_w, int64_t b, int64_t o_h, int64_t o_w, int64_t i_h,
           int64_t i_w, int64_t s_h, int64_t s_w, int64_t p_t, int64_t p_b, int64_t p_l, int64_t p_r) {
            return int_list(batch_flags({begin_h, begin_w, b, o_h, o_w, i_h, i_w, s_h, s_w, p_t, p_b, p_l, p_r}));
        },
        py::arg("begin_h"), py::arg("begin_w"), py::arg("b"), py::arg("o_h"), py::arg("o_w"), py::arg("i_h"),
        py::arg("i_w"), py::arg("s_h"), py::arg("s_w"), py::arg("p_t"), py::arg("p_b"), py::arg("p_l"),
        py::arg("p_r"));
    def_method(conv, "padding_optimize", [](OpsConv2DBase& o) { return py::cast(o.padding_optimize()); });
    def_method(
        conv, "filter_transfer",
        [](OpsConv2DBase&, py::object filter_op, bool reverse, py::object dilation) {
            Operator& f = operator_of(filter_op);
            // At least two factors are required and only the first two are read, so {2, 3, 4} acts
            // as {2, 3}. The default {1, 1} is the case without dilation.
            const std::vector<int64_t> d = to_int_vector(dilation, "dilation");
            if (d.size() < 2) fail_value("filter_transfer: dilation needs two factors");
            const auto& shape = shown_shape(f);
            if (!shape) fail_value("filter_transfer: the filter " + f.name_ + " has no shape");
            // The numbers are read only after the shape is known to exist, and they stay alive in
            // `values` while filter_transfer reads them through the raw pointer.
            const std::vector<double> values = numbers_of(shown_value(f), f.name_);
            return float_list(filter_transfer(*shape, values.data(), values.size(), reverse, d[0], d[1]));
        },
        py::arg("filter_op"), py::arg("reverse") = false, py::arg("dilation") = std::vector<int64_t>{1, 1});
}

}  // namespace npu::firstgen
