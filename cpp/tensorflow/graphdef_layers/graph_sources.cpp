// Graph inputs, constants and the operators that alias their single input.
#include <string>

#include "class_tables.hpp"
#include "operator_base.hpp"
#include "module_names.hpp"
#include "tensor_decode.hpp"

namespace npu::graphdef {

py::object input_op(py::handle self, size_t index) {
    py::list inputs = self.attr("_input_ops");
    if (index >= inputs.size())
        fail_index("[ERROR] " + text_of(self.attr("_name")) + " has " + std::to_string(inputs.size()) +
                   " inputs, input " + std::to_string(index) + " is missing");
    return inputs[index];
}

py::list input_shapes(py::handle self) {
    py::list shapes;
    for (py::handle op : self.attr("_input_ops")) shapes.append(op.attr("shape"));
    return shapes;
}

int64_t element_count(py::handle shape) { return shape.is_none() ? 1 : shape_num(shape); }

std::string text_of(py::handle obj) { return str_of(obj); }

namespace {


bool has_key(py::handle mapping, py::handle key) {
    const int found = PySequence_Contains(mapping.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

std::vector<double> typed_values(py::handle list) {
    std::vector<double> out;
    for (py::handle item : list) out.push_back(to_double(item, "typed tensor value"));
    return out;
}

py::list float_list(const std::vector<double>& values) {
    py::list out(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = py::float_(values[i]);
    return out;
}

// Decodes the node's "value" tensor into `_shape` and `value`. A tensor that cannot
// be decoded is an error naming the node, so no constant goes on without a value.
py::object const_parse_attrs(py::handle self, const Args&) {
    const std::string node = text_of(self.attr("_name"));
    py::object attrs = self.attr("_attrs");
    py::str key("value");
    if (attrs.is_none() || !has_key(attrs, key))
        fail_value("[ERROR] " + node + " Const has no \"value\" tensor attribute");
    py::object tensor = attrs[key].attr("tensor");

    py::list shape;
    py::object tensor_shape = tensor.attr("tensor_shape");  // kept alive while its dimensions are read
    py::object dims = tensor_shape.attr("dim");
    for (py::handle dim : dims) shape.append(dim.attr("size"));
    py::setattr(self, "_shape", shape);

    const int64_t dtype = to_int(tensor.attr("dtype"), "dtype");
    std::vector<double> values;
    if (dtype == tensor::DT_STRING) {
        warn(node + " Const dtype is string");
        values = {1.0};
    } else if (!tensor::is_numeric(dtype)) {
        fail_value("[ERROR] " + node + " Const dtype is not supportted");
    } else {
        py::bytes content = tensor.attr("tensor_content");
        char* data = nullptr;
        py::ssize_t length = 0;
        if (PyBytes_AsStringAndSize(content.ptr(), &data, &length) != 0) throw py::error_already_set();
        if (length > 0)
            values = tensor::decode_packed(dtype, data, static_cast<size_t>(length), node);
        else
            values = tensor::expand_typed(typed_values(tensor.attr(tensor::typed_list_name(dtype))),
                                          element_count(shape), node);
    }
    py::setattr(self, "value", float_list(values));
    return py::none();
}

py::object size_from_shape(py::handle self, py::handle shape) {
    py::setattr(self, "_size", py::int_(element_count(shape) * F16_BYTES));
    return py::bool_(true);
}

py::object placeholder_gen_shape(py::handle self, const Args& a) {
    py::setattr(self, "_shape", a[0]);
    return size_from_shape(self, a[0]);
}

py::object const_gen_shape(py::handle self, const Args&) {
    py::object shape = self.attr("_shape");
    if (shape.is_none() || py::len(shape) == 0) {
        shape = py::list();
        py::setattr(self, "_shape", shape);
    }
    return size_from_shape(self, shape);
}

// Registers the operator as an alias of its first input once every input has a shape.
py::object ref_skip_gen_shape(py::handle self, const Args&) {
    if (!py::bool_(self.attr("_input_op_shape_prepared")())) return py::bool_(false);
    if (py::len(self.attr("_input_ops")) == 0)
        fail("[ERROR] " + text_of(self.attr("_name")) + " has no input to alias");
    self.attr("_reference_tracker").attr("add_op")(self, input_op(self, 0));
    py::setattr(self, "ref_mode", ref_modes().shape_value_ref);
    py::setattr(self, "ref_addr_offset", py::int_(0));
    return py::bool_(true);
}

py::object update_prepared(py::handle self, const Args&) {
    self.attr("_update_prepared_info")();
    return py::none();
}

}  // namespace

std::vector<ClassDescription> graph_source_classes() {
    return {
        {"OpsPlaceholder", "OpsBase", nullptr,
         {set_int("_input_num", 0), set_str("_device", "cpu"), set_str("_type", "Placeholder")},
         {constructor(), method("gen_shape", {"shape"}, placeholder_gen_shape), returns_none("write_op_cmd"),
          returns_zero("get_weights_num"), returns_zero("get_flops")}},
        {"OpsConst", "OpsBase", nullptr,
         {set_int("_input_num", 0), set_str("_device", "ignore"), set_str("_type", "Const"), call_parse_attrs()},
         {method("_parse_attrs", {}, const_parse_attrs), constructor(), method("gen_shape", {}, const_gen_shape),
          method("prepare_content", {}, update_prepared), returns_none("write_op_cmd"),
          returns_zero("get_weights_num"), returns_zero("get_flops")}},
        {"OpsRefSkipBase", "OpsBase", nullptr, {},
         {constructor(), method("gen_shape", {}, ref_skip_gen_shape), returns_none("prepare_content"),
          returns_none("write_op_cmd"), returns_zero("get_weights_num"), returns_zero("get_flops")}},
        {"OpsIdentity", "OpsRefSkipBase", nullptr,
         {set_int("_input_num", 1), set_str("_device", "skip"), set_str("_type", "Identity")},
         {constructor(), forward("get_weights_num", "OpsRefSkipBase", "get_weights_num"),
          forward("get_flops", "OpsRefSkipBase", "get_flops")}},
    };
}

}  // namespace npu::graphdef
