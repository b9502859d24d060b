// TensorScalarCmd: every element of a tensor combined with one fp16-coded scalar
// (tensor op scalar, and the one-input Exp and Log); TensorRScalarCmd: the scalar
// first (scalar - tensor, scalar / tensor), the scalar entering as input 0 through the
// parameter-input address. Both flat-tiled into at most three op commands.
#include "bind_command_classes.hpp"
#include "command_descriptor.hpp"
#include "common/address_spaces.hpp"
#include "common/shape_math.hpp"
#include "bind_op_request.hpp"
#include "op_tiler.hpp"
#include "tables_op.hpp"
#include "bind_traffic.hpp"

namespace npu::instr {
namespace {

using tables::TENSOR_SCALAR;
using tables::TENSOR_TENSOR;

constexpr int64_t TENSOR_SCALAR_PROC = 6;

struct ScalarRequest {
    int64_t cmd_addr, data_addr, out_addr, length, mode, scalar;
    std::string data_format, out_format;
    double data_scale, out_scale;
};

int64_t tensor_scalar_mode(const std::string& calc_type) {
    static const std::pair<const char*, int64_t> modes[] = {
        {"Add", 0}, {"AddV2", 0}, {"BiasAdd", 0}, {"Sub", 1}, {"Mul", 2}, {"Div", 3},
        {"Pow", 4}, {"Exp", 5},   {"Log", 6},     {"Maximum", 7}, {"Minimum", 8},
    };
    for (const auto& [name, mode] : modes)
        if (calc_type == name) return mode;
    fail("");
}

int64_t reversed_scalar_mode(const std::string& calc_type) {
    if (calc_type == "RSub" || calc_type == "Sub") return 1;
    if (calc_type == "RDiv" || calc_type == "Div" || calc_type == "RealDiv") return 3;
    fail("");
}

// Both scalar kinds read the same request; they differ in how "calc_type" maps to a mode.
ScalarRequest read_scalar_request(py::handle attrs, int64_t (*mode_of)(const std::string&)) {
    ScalarRequest r;
    r.cmd_addr = op::get_int(attrs, "cmd_addr");
    r.data_addr = op::get_int(attrs, "data_addr");
    r.out_addr = op::get_int(attrs, "out_addr");
    r.length = shape_count(op::get_shape(attrs, "shape"));
    const std::string calc_type = op::get_text(attrs, "calc_type");
    r.scalar = op::get_int(attrs, "scalar");
    r.out_format = op::get_text(attrs, "out_format");
    r.data_format = op::get_text(attrs, "data_format");
    r.out_scale = op::get_number(attrs, "out_scale");
    r.data_scale = op::get_number(attrs, "data_scale");
    r.mode = mode_of(calc_type);
    return r;
}

ScalarRequest read_tensor_scalar(py::handle attrs) { return read_scalar_request(attrs, tensor_scalar_mode); }
ScalarRequest read_reversed_scalar(py::handle attrs) { return read_scalar_request(attrs, reversed_scalar_mode); }

std::vector<tiling::Block> flat(int64_t length) {
    return tiling::flat_blocks(length, tiling::UNIT_CHANNEL, tiling::UNIT_WIDTH, tiling::UNIT_HEIGHT);
}

void build_tensor_scalar(CommandStream& out, const ScalarRequest& r) {
    const auto blocks = flat(r.length);
    if (blocks.empty()) return;
    const op::Format fi = op::require_format(r.data_format, "in_format");
    const op::Format fo = op::require_format(r.out_format, "out_format");
    const uint32_t out_scale = op::scale_word(r.out_scale);
    const uint32_t in_scale = op::scale_word(r.data_scale);
    for (const tiling::Block& b : blocks) {
        uint32_t* w = op::add_op(out);
        pack(w, NPU_FIELD(tables::TENSOR_SCALAR, "in_format"), fi.code);
        pack(w, NPU_FIELD(tables::TENSOR_SCALAR, "out_format"), fo.code);
        op::put_head<tables::TENSOR_SCALAR>(w, b.index, r.cmd_addr);
        pack(w, NPU_FIELD(tables::TENSOR_SCALAR, "data_addr"), op::element_address(r.data_addr, b.offset, fi.size));
        pack(w, NPU_FIELD(tables::TENSOR_SCALAR, "out_addr"), op::element_address(r.out_addr, b.offset, fo.size));
        pack(w, NPU_FIELD(tables::TENSOR_SCALAR, "tensor_proc_mode"), r.mode);
        pack(w, NPU_FIELD(tables::TENSOR_SCALAR, "proc_type"), TENSOR_SCALAR_PROC);
        op::put_dense_block<tables::TENSOR_SCALAR>(w, b.height, b.width, b.channel);
        pack(w, NPU_FIELD(tables::TENSOR_SCALAR, "para"), r.scalar);
        pack(w, NPU_FIELD(tables::TENSOR_SCALAR, "out_scale"), out_scale);
        pack(w, NPU_FIELD(tables::TENSOR_SCALAR, "in_scale"), in_scale);
    }
}

void build_reversed_scalar(CommandStream& out, const ScalarRequest& r, int64_t para_input_addr) {
    const auto blocks = flat(r.length);
    if (blocks.empty()) return;
    const op::Format fi = op::require_format(r.data_format, "in1_format");
    const op::Format fo = op::require_format(r.out_format, "out_format");
    const uint32_t out_scale = op::scale_word(r.out_scale);
    const uint32_t in1_scale = op::scale_word(r.data_scale);
    for (const tiling::Block& b : blocks) {
        uint32_t* w = op::add_op(out);
        pack(w, NPU_FIELD(tables::TENSOR_TENSOR, "in0_format"), 0);  // the scalar is fp16
        pack(w, NPU_FIELD(tables::TENSOR_TENSOR, "in1_format"), fi.code);
        pack(w, NPU_FIELD(tables::TENSOR_TENSOR, "out_format"), fo.code);
        op::put_head<tables::TENSOR_TENSOR>(w, b.index, r.cmd_addr);
        pack(w, NPU_FIELD(tables::TENSOR_TENSOR, "data0_addr"), para_input_addr);
        pack(w, NPU_FIELD(tables::TENSOR_TENSOR, "data1_addr"), op::element_address(r.data_addr, b.offset, fi.size));
        pack(w, NPU_FIELD(tables::TENSOR_TENSOR, "out_addr"), op::element_address(r.out_addr, b.offset, fo.size));
        pack(w, NPU_FIELD(tables::TENSOR_TENSOR, "tensor_tensor_proc_mode"), r.mode);
        pack(w, NPU_FIELD(tables::TENSOR_TENSOR, "proc_type"), op::TENSOR_TENSOR_PROC);
        op::put_dense_block<tables::TENSOR_TENSOR>(w, b.height, b.width, b.channel);
        pack(w, NPU_FIELD(tables::TENSOR_TENSOR, "para"), r.scalar);
        pack(w, NPU_FIELD(tables::TENSOR_TENSOR, "out_scale"), out_scale);
        pack(w, NPU_FIELD(tables::TENSOR_TENSOR, "in1_scale"), in1_scale);  // input 0 has no scale
    }
}

// One tensor in, one tensor out, element for element.
traffic::Traffic scalar_traffic(const ScalarRequest& r) {
    traffic::Traffic t;
    t.add_read(r.data_addr, r.length * op::require_format(r.data_format, "in_format").size);
    t.add_write(r.out_addr, r.length * op::require_format(r.out_format, "out_format").size);
    return t;
}

traffic::Traffic tensor_scalar_traffic(py::handle attrs, py::handle) { return scalar_traffic(read_tensor_scalar(attrs)); }
traffic::Traffic reversed_scalar_traffic(py::handle attrs, py::handle) {
    return scalar_traffic(read_reversed_scalar(attrs));
}

void bind_tensor_scalar(py::object cls) {
    def_method(cls, "gen_cmd", [](py::object self, py::object attrs) {
        CommandStream out;
        build_tensor_scalar(out, read_tensor_scalar(attrs));
        return op::finish(self, out);
    }, py::arg("attrs"));
}

void bind_reversed_scalar(py::object cls) {
    const int64_t para_input_addr = BASE_FE_ADDR;  // the input comes from `para`
    def_method(cls, "gen_cmd", [para_input_addr](py::object self, py::object attrs) {
        CommandStream out;
        build_reversed_scalar(out, read_reversed_scalar(attrs), para_input_addr);
        return op::finish(self, out);
    }, py::arg("attrs"));
}

CommandDescriptor tensor_scalar_descriptor() {
    CommandDescriptor d = op_kind(9, "TensorScalar", "TensorScalarCmd", "TENSOR_SCALAR_INS_NUM", tables::TENSOR_SCALAR, ONE_IN_FORMAT_KEYS, ONE_IN_SCALE_KEYS);
    d.bind = &bind_tensor_scalar;
    d.traffic = &op::guarded<&tensor_scalar_traffic>;
    return d;
}
const KindRegistration tensor_scalar_kind(tensor_scalar_descriptor());
CommandDescriptor reversed_scalar_descriptor() {
    CommandDescriptor d = op_kind(11, "TensorRScalar", "TensorRScalarCmd", "TENSOR_TENSOR_INS_NUM", tables::TENSOR_TENSOR, ONE_IN_FORMAT_KEYS, ONE_IN_SCALE_KEYS);
    d.bind = &bind_reversed_scalar;
    d.traffic = &op::guarded<&reversed_scalar_traffic>;
    return d;
}
const KindRegistration reversed_scalar_kind(reversed_scalar_descriptor());

}  // namespace
}  // namespace npu::instr
