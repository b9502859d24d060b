// ElementWiseCmd: two tensors of one element count combined element by element
// (add, subtract, multiply, divide), flat-tiled into at most three op commands; and
// SquaredDifferenceCmd: (a - b)^2 as a subtraction into a scratch buffer followed by
// the scratch buffer multiplied by itself.
#include <cmath>

#include "command_classes.hpp"
#include "command_descriptor.hpp"
#include "common/shape_math.hpp"
#include "op_request.hpp"
#include "op_tiler.hpp"
#include "tables_op.hpp"
#include "traffic.hpp"

namespace npu::instr {
namespace {

using tables::ELEMENT_WISE;


struct ElementWiseRequest {
    int64_t cmd_addr, data0_addr, data1_addr, out_addr, length, mode;
    std::string data0_format, data1_format, out_format;
    double data0_scale, data1_scale, out_scale;
};

int64_t tensor_tensor_mode(const std::string& calc_type) {
    if (calc_type == "Add" || calc_type == "AddV2" || calc_type == "BiasAdd") return 0;
    if (calc_type == "Sub") return 1;
    if (calc_type == "Mul") return 2;
    if (calc_type == "Div") return 3;
    fail("[BUG] calc_type " + calc_type + " not supported");
}

ElementWiseRequest read_element_wise(py::handle attrs) {
    ElementWiseRequest r;
    r.cmd_addr = op::get_int(attrs, "cmd_addr");
    r.data0_addr = op::get_int(attrs, "data0_addr");
    r.data1_addr = op::get_int(attrs, "data1_addr");
    r.out_addr = op::get_int(attrs, "out_addr");
    r.length = shape_count(op::get_shape(attrs, "shape"));
    const std::string calc_type = op::get_text(attrs, "calc_type");
    r.data0_format = op::get_text(attrs, "data0_format");
    r.data1_format = op::get_text(attrs, "data1_format");
    r.out_format = op::get_text(attrs, "out_format");
    r.data0_scale = op::get_number(attrs, "data0_scale");
    r.data1_scale = op::get_number(attrs, "data1_scale");
    r.out_scale = op::get_number(attrs, "out_scale");
    r.mode = tensor_tensor_mode(calc_type);
    return r;
}

void build_element_wise(CommandStream& out, const ElementWiseRequest& r) {
    const auto blocks = tiling::flat_blocks(r.length, tiling::UNIT_CHANNEL, tiling::UNIT_WIDTH, tiling::UNIT_HEIGHT);
    if (blocks.empty()) return;
    const op::Format f0 = op::require_format(r.data0_format, "in0_format");
    const op::Format f1 = op::require_format(r.data1_format, "in1_format");
    const op::Format fo = op::require_format(r.out_format, "out_format");
    const uint32_t out_scale = op::scale_word(r.out_scale);
    const uint32_t in0_scale = op::scale_word(r.data0_scale);
    const uint32_t in1_scale = op::scale_word(r.data1_scale);
    for (const tiling::Block& b : blocks) {
        uint32_t* w = op::add_op(out);
        op::put(w, ELEMENT_WISE, "in0_format", f0.code);
        op::put(w, ELEMENT_WISE, "in1_format", f1.code);
        op::put(w, ELEMENT_WISE, "out_format", fo.code);
        op::put_head(w, ELEMENT_WISE, {"clr_cache0", "clr_cache1"}, b.index, r.cmd_addr);
        op::put(w, ELEMENT_WISE, "data0_addr", op::element_address(r.data0_addr, b.offset, f0.size));
        op::put(w, ELEMENT_WISE, "data1_addr", op::element_address(r.data1_addr, b.offset, f1.size));
        op::put(w, ELEMENT_WISE, "out_addr", op::element_address(r.out_addr, b.offset, fo.size));
        op::put(w, ELEMENT_WISE, "tensor_tensor_proc_mode", r.mode);
        op::put(w, ELEMENT_WISE, "proc_type", op::TENSOR_TENSOR_PROC);
        op::put_dense_block(w, ELEMENT_WISE, b.height, b.width, b.channel);
        op::put(w, ELEMENT_WISE, "out_scale", out_scale);
        op::put(w, ELEMENT_WISE, "in0_scale", in0_scale);
        op::put(w, ELEMENT_WISE, "in1_scale", in1_scale);
    }
}

// The squared difference: A = data0 - data1 into the scratch buffer, B = scratch x scratch
// into the output. For the integer outputs the scratch buffer holds the difference at
// the scale sqrt(out_scale / Q) (Q the format's largest value), so that its square
// lands at out_scale; a float output keeps the difference unscaled.
void build_squared_difference(CommandStream& out, py::handle attrs) {
    const int64_t cmd_addr = op::get_int(attrs, "cmd_addr");
    const int64_t data0_addr = op::get_int(attrs, "data0_addr");
    const int64_t data1_addr = op::get_int(attrs, "data1_addr");
    const int64_t tmp_addr = op::get_int(attrs, "tmp_addr");
    const int64_t out_addr = op::get_int(attrs, "out_addr");
    const std::string data0_format = op::get_text(attrs, "data0_format");
    const std::string data1_format = op::get_text(attrs, "data1_format");
    const std::string out_format = op::get_text(attrs, "out_format");
    const double data0_scale = op::get_number(attrs, "data0_scale");
    const double data1_scale = op::get_number(attrs, "data1_scale");
    const double out_scale = op::get_number(attrs, "out_scale");
    const int64_t length = shape_count(op::get_shape(attrs, "shape"));

    double scratch_scale = 1.0;
    if (out_format == "int16" || out_format == "int8") {
        const double q = out_format == "int16" ? 32767.0 : 127.0;
        if (out_scale < 0.0) fail_value("math domain error");
        if (out_scale == 0.0) fail_zero_division("float division by zero");
        scratch_scale = std::sqrt(out_scale / q);
    }
    if (out_scale == 0.0) fail_zero_division("float division by zero");

    ElementWiseRequest sub{cmd_addr, data0_addr, data1_addr, tmp_addr, length, tensor_tensor_mode("Sub"),
                           data0_format, data1_format, out_format, data0_scale, data1_scale, 1.0 / scratch_scale};
    build_element_wise(out, sub);
    const int64_t after_sub = cmd_addr + static_cast<int64_t>(out.words().size()) * 4;
    ElementWiseRequest mul{after_sub, tmp_addr, tmp_addr, out_addr, length, tensor_tensor_mode("Mul"),
                           out_format, out_format, out_format, scratch_scale, scratch_scale, 1.0 / out_scale};
    build_element_wise(out, mul);
}

traffic::Traffic element_wise_traffic(py::handle attrs, py::handle) {
    const ElementWiseRequest r = read_element_wise(attrs);
    traffic::Traffic t;
    t.add_read(r.data0_addr, r.length * op::require_format(r.data0_format, "in0_format").size);
    t.add_read(r.data1_addr, r.length * op::require_format(r.data1_format, "in1_format").size);
    t.add_write(r.out_addr, r.length * op::require_format(r.out_format, "out_format").size);
    return t;
}

traffic::Traffic squared_difference_traffic(py::handle attrs, py::handle) {
    const int64_t n = shape_count(op::get_shape(attrs, "shape"));
    const int64_t out_size = op::require_format(op::get_text(attrs, "out_format"), "out_format").size;
    const int64_t tmp_addr = op::get_int(attrs, "tmp_addr");
    traffic::Traffic t;
    t.add_read(op::get_int(attrs, "data0_addr"), n * op::require_format(op::get_text(attrs, "data0_format"), "in0_format").size);
    t.add_read(op::get_int(attrs, "data1_addr"), n * op::require_format(op::get_text(attrs, "data1_format"), "in1_format").size);
    t.add_write(tmp_addr, n * out_size);
    t.add_read(tmp_addr, 2 * n * out_size);
    t.add_write(op::get_int(attrs, "out_addr"), n * out_size);
    return t;
}

void bind_element_wise(py::object cls) {
    def_method(cls, "gen_cmd", [](py::object self, py::object attrs) {
        CommandStream out;
        build_element_wise(out, read_element_wise(attrs));
        return op::finish(self, out);
    }, py::arg("attrs"));
}

void bind_squared_difference(py::object cls) {
    def_method(cls, "gen_cmd", [](py::object self, py::object attrs) {
        CommandStream out;
        build_squared_difference(out, attrs);
        return out.to_host();
    }, py::arg("attrs"));
}

CommandDescriptor element_wise_descriptor() {
    CommandDescriptor d = op_kind(8, "ElementWise", "ElementWiseCmd", "ELEMENT_WISE_INS_NUM", tables::ELEMENT_WISE, TWO_IN_FORMAT_KEYS, TWO_IN_SCALE_KEYS);
    d.bind = &bind_element_wise;
    d.traffic = &op::guarded<&element_wise_traffic>;
    return d;
}
const KindRegistration element_wise_kind(element_wise_descriptor());
// Built from two element-wise commands: no table, word count or constructor of its own.
CommandDescriptor squared_difference_descriptor() {
    CommandDescriptor d;
    d.order = 27;
    d.request_key = "SquaredDifference";
    d.class_name = "SquaredDifferenceCmd";
    d.format_keys = TWO_IN_FORMAT_KEYS;
    d.scale_keys = TWO_IN_SCALE_KEYS;
    d.dimension_keys = {"shape"};
    d.bind = &bind_squared_difference;
    d.traffic = &op::guarded<&squared_difference_traffic>;
    return d;
}
const KindRegistration squared_difference_kind(squared_difference_descriptor());

}  // namespace
}  // namespace npu::instr
