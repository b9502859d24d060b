/*
 * Supplies three hooks of the OpsCopy class, which must already exist in the module, and binds
 * them to it. All state lives on the Python instance: the shape hook stores _shape and _size, and
 * the command hook turns _shape and the buffer addresses into one Copy request and stores the
 * generated cmd_type and cmd. The shape hook therefore has to succeed first, and data_addr and
 * cmd_addr must be set before the command is written.
 */
#include "copy_operator.hpp"

#include <string>

#include "class_builder.hpp"
#include "class_tables.hpp"
#include "module_names.hpp"

namespace npu::graphdef {
namespace {

constexpr int64_t F16_BYTES = 2;

py::object gen_shape(py::handle self, const Args&) {
    if (!py::bool_(self.attr("_input_op_shape_prepared")())) return py::bool_(false);
    py::list inputs = self.attr("_input_ops");
    const int64_t expected = to_int(self.attr("_input_num"), "_input_num");
    const int64_t actual = static_cast<int64_t>(inputs.size());
    if (actual != expected)
        fail("[ERROR] " + text_of(self.attr("_name")) + " input num of Copy must be " + std::to_string(expected) +
             ", but it's " + std::to_string(actual));
    // A new list, so that later changes to this operator's shape do not reach the input's.
    py::list shape;
    for (py::handle dim : input_op(self, 0).attr("shape")) shape.append(dim);
    py::setattr(self, "_shape", shape);
    // For example, [None, 4, 8] counts as 32 elements and gives 64 bytes.
    py::setattr(self, "_size", py::int_(element_count(shape) * F16_BYTES));
    return py::bool_(true);
}

// The copy never computes a compile-time value: a constant input is refused.
py::object prepare_content(py::handle self, const Args&) {
    if (py::bool_(self.attr("input_content_prepared")(self.attr("_input_ops")))) fail("");
    return py::none();
}

// The relative address of `offset` in the space of the role `io_type`.
py::object relative(py::handle io_type, py::handle offset) {
    return module_name("get_relative_addr")(module_name("get_addr_type")(io_type), offset);
}

// One Copy request: the input buffer into the operator's own buffer, channel by channel.
// A scalar output (no dimensions) is copied as one element of one channel.
py::object write_op_cmd(py::handle self, const Args&) {
    py::object shape = self.attr("_shape");
    // A copy, so that the 1 appended for a scalar does not change _shape.
    py::list dims;
    for (py::handle dim : shape) dims.append(dim);
    if (dims.empty()) dims.append(py::int_(1));
    py::object channels = dims[dims.size() - 1];
    py::object input = input_op(self, 0);

    py::dict request;
    // The lengths differ only for a scalar, which sends [1]; otherwise the original shape object
    // is passed on.
    request["shape"] = dims.size() == py::len(shape) ? shape : py::object(dims);
    request["data_channel_bias_width"] = channels;
    request["data_width_bias_width"] = py::int_(1);
    request["out_channel_bias_width"] = channels;
    request["out_width_bias_width"] = py::int_(1);
    request["data_addr"] = relative(input.attr("io_type"), input.attr("data_addr"));
    request["out_addr"] = relative(self.attr("_io_type"), self.attr("data_addr"));
    request["cmd_addr"] = module_name("get_relative_addr")("CMD", self.attr("cmd_addr"));
    py::tuple result = module_name("instr_gen").attr("gen_op_cmd")("Copy", request);
    // Checked before either attribute is set, so a malformed result leaves the previous command in
    // place.
    if (result.size() != 2) fail("[BUG] gen_op_cmd must return (command kinds, words)");
    py::setattr(self, "cmd_type", result[0]);
    py::setattr(self, "cmd", result[1]);
    return py::none();
}

}  // namespace

// Run this after OpsCopy has been created; looking up a missing class raises a Python error.
void complete_copy_operator(py::module_& m) {
    py::object cls = m.attr("OpsCopy");
    bind_member(cls, "gen_shape", {}, gen_shape, false);
    bind_member(cls, "prepare_content", {}, prepare_content, false);
    bind_member(cls, "write_op_cmd", {}, write_op_cmd, false);
}

}  // namespace npu::graphdef
