#include "torch/graph_plotter/bind_label_gens.hpp"

#include <functional>
#include <map>
#include <utility>

#include "torch/graph_plotter/record_label.hpp"

namespace npu::plotter {

namespace {

// The host's string conversion of a value.
std::string text_of(const py::handle& value) { return py::str(value).cast<std::string>(); }

py::object field_of(const py::handle& op, const char* name) { return op.attr(name); }

// A key of the operator's `attrs`, looked up by the container's own item access.
py::object attr_item(const py::handle& op, const char* key) { return field_of(op, "attrs")[py::str(key)]; }

// Layout and data format are joined as they stand: both must be strings.
std::string string_field(const py::handle& op, const char* name) {
    py::object value = field_of(op, name);
    if (!py::isinstance<py::str>(value))
        throw py::type_error(std::string("can only concatenate str (not \"") + Py_TYPE(value.ptr())->tp_name +
                             "\") to str");
    return value.cast<std::string>();
}

// The reads every frame makes, in the order the generators make them: type and
// stored shape first, the inserted rows (built by `rows`), then layout, name, Q.
std::string framed(const py::handle& op, const std::function<std::vector<std::string>()>& rows,
                   bool rows_before_layout = false) {
    FrameTexts frame;
    frame.op_type = text_of(field_of(op, "op_type"));
    frame.shape = text_of(field_of(op, "_shape"));
    std::vector<std::string> inserted;
    if (rows_before_layout) inserted = rows();
    frame.layout_type = string_field(op, "layout_type");
    frame.data_format = string_field(op, "data_format");
    if (!rows_before_layout) inserted = rows();
    frame.name = text_of(field_of(op, "name"));
    frame.q = text_of(field_of(op, "Q"));
    return frame_label(frame, inserted);
}

std::string plain_label(const py::handle& op) {
    return framed(op, [] { return std::vector<std::string>{}; });
}

std::string const_frame_label(const py::handle& op) {
    FrameTexts frame;
    frame.op_type = text_of(field_of(op, "op_type"));
    frame.name = text_of(field_of(op, "name"));
    frame.data_format = text_of(field_of(op, "data_format"));
    frame.q = text_of(field_of(op, "Q"));
    return const_label(frame);
}

// Operand lines; `own_names` shows each operand's own name instead of the
// operator's input name at its position.
std::string operands_of(const py::handle& op, bool own_names) {
    std::vector<Operand> operands;
    py::object inputs = field_of(op, "input_ops");
    std::size_t i = 0;
    for (py::handle input : inputs) {
        py::object input_name = field_of(op, "input_names")[py::int_(i++)];
        Operand operand;
        operand.shape = text_of(field_of(input, "shape"));
        operand.is_const = text_of(field_of(input, "op_type")) == "Const";
        operand.name = text_of(own_names ? field_of(input, "name") : input_name);
        operands.push_back(std::move(operand));
    }
    return operand_row(operands);
}

std::string concat_label(const py::handle& op) {
    return framed(op, [&] {
        std::string operands = operands_of(op, false);
        return std::vector<std::string>{operands, field("dim:", text_of(attr_item(op, "dim")))};
    }, true);
}

std::string arithmetic_label(const py::handle& op) {
    return framed(op, [&] { return std::vector<std::string>{operands_of(op, true)}; }, true);
}

// One attribute row "<prefix><attrs[key]>", read after the layout fields.
std::function<std::string(const py::handle&)> attribute_label(const char* prefix, const char* key) {
    return [prefix, key](const py::handle& op) {
        return framed(op, [&] { return std::vector<std::string>{field(prefix, text_of(attr_item(op, key)))}; });
    };
}

std::string permute_label(const py::handle& op) {
    return framed(op, [&] { return std::vector<std::string>{field("dims:", text_of(attr_item(op, "dims")))}; },
                  true);
}

std::string reduce_sum_label(const py::handle& op) {
    return framed(op, [&] {
        std::string dim = field("reduce dim:", text_of(attr_item(op, "dim")));
        return std::vector<std::string>{dim + "\n" + field("keepdim:", text_of(attr_item(op, "keepdim")))};
    }, true);
}

std::string split_label(const py::handle& op) {
    return framed(op, [&] {
        std::vector<std::string> names, shapes;
        std::size_t i = 0;
        for (py::handle shape : field_of(op, "_shape")) {
            names.push_back(text_of(attr_item(op, "output_tensor_names")[py::int_(i++)]));
            shapes.push_back(text_of(shape));
        }
        std::string dim = field("dim:", text_of(attr_item(op, "dim")));
        std::string sizes = field("split_sizes:", text_of(attr_item(op, "split_sizes")));
        return std::vector<std::string>{output_row(names, shapes), dim + "\n" + sizes};
    }, true);
}

// A slice bound as an integer: integers and truth values as they are, other
// numbers through the host's integer conversion; anything else is refused.
long long slice_bound(const py::handle& bound) {
    if (PyLong_Check(bound.ptr())) return bound.cast<long long>();
    if (PyUnicode_Check(bound.ptr()) || PyBytes_Check(bound.ptr()) || !PyNumber_Check(bound.ptr()))
        throw py::type_error("an integer is required");
    return py::int_(py::reinterpret_borrow<py::object>(bound)).cast<long long>();
}

std::string fused_slice_label(const py::handle& op) {
    return framed(op, [&] {
        std::vector<long long> starts, ends;
        std::size_t n = py::len(field_of(op, "_shape"));
        for (std::size_t i = 0; i < n; ++i) {
            starts.push_back(slice_bound(attr_item(op, "start")[py::int_(i)]));
            ends.push_back(slice_bound(attr_item(op, "end")[py::int_(i)]));
        }
        return std::vector<std::string>{slice_row(starts, ends)};
    }, true);
}

std::string input_shape(const py::handle& op, std::size_t position) {
    return text_of(field_of(field_of(op, "input_ops")[py::int_(position)], "_shape"));
}

// The weight row: the second input's stored shape, and the third's as the bias
// when the operator has exactly three inputs (never for a matrix product).
std::string weights_of(const py::handle& op, bool with_bias) {
    std::string weight = input_shape(op, 1);
    std::optional<std::string> bias;
    if (with_bias && py::len(field_of(op, "input_ops")) == 3) bias = input_shape(op, 2);
    return weight_row(weight, bias);
}

// The convolutions of the operator core keep their stride under "stride".
py::object conv_strides(const py::handle& op) {
    py::object attrs = field_of(op, "attrs");
    if (!attrs.contains("strides") && attrs.contains("stride")) return attrs[py::str("stride")];
    return attrs[py::str("strides")];
}

std::string conv_label(const py::handle& op) {
    return framed(op, [&] {
        std::string weights = weights_of(op, true);
        std::string strides = text_of(conv_strides(op));
        std::string padding = text_of(attr_item(op, "padding"));
        std::string dilation = text_of(attr_item(op, "dilation"));
        std::string groups = text_of(attr_item(op, "groups"));
        return std::vector<std::string>{weights, conv_attr_row(strides, padding, dilation, groups)};
    }, true);
}

std::string linear_label(const py::handle& op) {
    return framed(op, [&] { return std::vector<std::string>{weights_of(op, true)}; }, true);
}

std::string matmul_label(const py::handle& op) {
    return framed(op, [&] { return std::vector<std::string>{weights_of(op, false)}; }, true);
}

using LabelFn = std::function<std::string(const py::handle&)>;

// The label each row's generator builds, by the row's operator type.
const std::map<std::string, LabelFn>& label_builders() {
    static const std::map<std::string, LabelFn> builders = [] {
        std::map<std::string, LabelFn> b;
        for (const char* t : {"Placeholder", "Relu", "Sigmoid", "Tanh", "Selu", "Flatten", "Reshape", "Copy"})
            b[t] = plain_label;
        b["Const"] = const_frame_label;
        for (const char* t : {"Conv2D", "Conv2DBiasAdd", "Conv2DBiasAddRelu", "DepthwiseConv2D",
                              "DepthwiseConv2DBiasAdd", "DepthwiseConv2DBiasAddRelu"})
            b[t] = conv_label;
        b["Linear"] = linear_label;
        b["MatMul"] = matmul_label;
        b["Concat"] = concat_label;
        for (const char* t : {"Add", "Mul", "Sub", "Div"}) b[t] = arithmetic_label;
        b["SubSplit"] = attribute_label("sub_index:", "sub_index");
        b["Squeeze"] = attribute_label("dim:", "dim");
        b["UnSqueeze"] = attribute_label("dim:", "dim");
        b["Permute"] = permute_label;
        b["ReduceSum"] = reduce_sum_label;
        b["Split"] = split_label;
        b["FusedSlice"] = fused_slice_label;
        return b;
    }();
    return builders;
}

// The generator of row `Row` of the label table; `Row` past the table is the
// plain frame of the types no row fits.
template <std::size_t Row>
struct TableLabelGen : DotLabelGen {
    py::object generate_label_info(py::object op) override {
        const auto& table = label_table();
        if (Row >= table.size()) return py::make_tuple(plain_label(op), kPlainFrameColour);
        const LabelRow& row = table[Row];
        return py::make_tuple(label_builders().at(row.op_type)(op), row.colour);
    }
};

// Trampoline: a host subclass's `generate_label_info` replaces the C++ one.
template <class Base>
struct HostLabelGen : Base {
    py::object generate_label_info(py::object op) override {
        PYBIND11_OVERRIDE(py::object, Base, generate_label_info, op);
    }
};

template <std::size_t... Rows>
void bind_rows(py::module_& m, std::index_sequence<Rows...>) {
    const auto& table = label_table();
    (py::class_<TableLabelGen<Rows>, DotLabelGen, HostLabelGen<TableLabelGen<Rows>>>(
         m, (Rows < table.size() ? table[Rows].op_type + "LabelGen" : std::string("FrameLabelGen")).c_str())
         .def(py::init<>()),
     ...);
}

constexpr std::size_t kTableRows = 29;

}  // namespace

py::object DotLabelGen::generate_label_info(py::object) {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

void bind_label_gens(py::module_& m) {
    if (label_table().size() != kTableRows) throw std::logic_error("[BUG] label table size");
    py::class_<DotLabelGen, HostLabelGen<DotLabelGen>>(m, "DotLabelGen")
        .def(py::init<>())
        .def("generate_label_info", &DotLabelGen::generate_label_info, py::arg("op"));
    bind_rows(m, std::make_index_sequence<kTableRows + 1>());
}

}  // namespace npu::plotter
