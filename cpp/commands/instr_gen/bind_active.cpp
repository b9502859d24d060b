// ActiveCmd: an activation applied element by element (ReLU with an upper bound,
// sigmoid, tanh, SELU, and the two-input PReLU), flat-tiled into at most three op
// commands.
#include "bind_command_classes.hpp"
#include "command_descriptor.hpp"
#include "common/shape_math.hpp"
#include "bind_op_request.hpp"
#include "op_tiler.hpp"
#include "tables_op.hpp"
#include "bind_traffic.hpp"

namespace npu::instr {
namespace {

using tables::ACTIVE;

constexpr int64_t ACTIVE_PROC = 0;
constexpr double SELU_SCALE = 1.0507009873554805;
constexpr double SELU_SCALE_ALPHA = 1.7580993408473768;  // scale x alpha, kept as the constant itself

struct Mode {
    const char* name;
    int64_t id;
    bool two_inputs;
    bool reads_max_value;
    double para, para2, para3;
};

constexpr Mode MODES[] = {
    {"PRelu", 0, true, true, 0.0, 0.0, 0.0},
    {"Relu", 1, false, true, 0.0, 0.0, 0.0},
    {"Sigmoid", 2, false, false, 0.0, 0.0, 0.0},
    {"Tanh", 3, false, false, 0.0, 0.0, 0.0},
    {"Selu", 4, false, false, SELU_SCALE, SELU_SCALE_ALPHA, -SELU_SCALE_ALPHA},
};

struct ActiveRequest {
    const Mode* mode = nullptr;
    int64_t cmd_addr = 0, out_addr = 0, length = 0, relu_max_value = 0;
    int64_t data0_addr = 0, data1_addr = 0;
    std::string data0_format, data1_format, out_format;
    double data0_scale = 0, data1_scale = 0, out_scale = 0;
};

ActiveRequest read_active_request(py::handle attrs) {
    ActiveRequest r;
    r.cmd_addr = op::get_int(attrs, "cmd_addr");
    r.out_addr = op::get_int(attrs, "out_addr");
    r.length = shape_count(op::get_shape(attrs, "shape"));
    const std::string calc_type = op::get_text(attrs, "calc_type");
    for (const Mode& m : MODES)
        if (calc_type == m.name) r.mode = &m;
    if (!r.mode) fail("");
    if (r.mode->two_inputs) {
        r.data0_addr = op::get_int(attrs, "data0_addr");
        r.data1_addr = op::get_int(attrs, "data1_addr");
        r.out_format = op::get_text(attrs, "out_format");
        r.data0_format = op::get_text(attrs, "data0_format");
        r.data1_format = op::get_text(attrs, "data1_format");
        r.out_scale = op::get_number(attrs, "out_scale");
        r.data0_scale = op::get_number(attrs, "data0_scale");
        r.data1_scale = op::get_number(attrs, "data1_scale");
    } else {
        r.data0_addr = op::get_int(attrs, "data_addr");
        r.out_format = op::get_text(attrs, "out_format");
        r.data0_format = op::get_text(attrs, "data_format");
        r.out_scale = op::get_number(attrs, "out_scale");
        r.data0_scale = op::get_number(attrs, "data_scale");
    }
    if (r.mode->reads_max_value) r.relu_max_value = op::get_int(attrs, "relu_max_value");
    return r;
}

void build(CommandStream& out, const ActiveRequest& r) {
    const auto blocks = tiling::flat_blocks(r.length, tiling::UNIT_CHANNEL, tiling::UNIT_WIDTH, tiling::UNIT_HEIGHT);
    if (blocks.empty()) return;
    const bool two = r.mode->two_inputs;
    const op::Format f0 = op::require_format(r.data0_format, "in0_format");
    const op::Format f1 = two ? op::require_format(r.data1_format, "in1_format") : op::Format{};
    const op::Format fo = op::require_format(r.out_format, "out_format");
    const uint32_t out_scale = op::scale_word(r.out_scale);
    const uint32_t in0_scale = op::scale_word(r.data0_scale);
    const uint32_t in1_scale = two ? op::scale_word(r.data1_scale) : 0;
    for (const tiling::Block& b : blocks) {
        uint32_t* w = op::add_op(out);
        pack(w, NPU_FIELD(tables::ACTIVE, "in0_format"), f0.code);
        if (two) pack(w, NPU_FIELD(tables::ACTIVE, "in1_format"), f1.code);
        pack(w, NPU_FIELD(tables::ACTIVE, "out_format"), fo.code);
        if (two) op::put_head<tables::ACTIVE>(w, b.index, r.cmd_addr, op::Clear::TwoInputs);
        else op::put_head<tables::ACTIVE>(w, b.index, r.cmd_addr, op::Clear::OneInput);
        pack(w, NPU_FIELD(tables::ACTIVE, "data0_addr"), op::element_address(r.data0_addr, b.offset, f0.size));
        if (two) pack(w, NPU_FIELD(tables::ACTIVE, "data1_addr"), op::element_address(r.data1_addr, b.offset, f1.size));
        pack(w, NPU_FIELD(tables::ACTIVE, "out_addr"), op::element_address(r.out_addr, b.offset, fo.size));
        pack(w, NPU_FIELD(tables::ACTIVE, "active_mode"), r.mode->id);
        pack(w, NPU_FIELD(tables::ACTIVE, "proc_type"), ACTIVE_PROC);
        op::put_dense_block<tables::ACTIVE>(w, b.height, b.width, b.channel);
        pack(w, NPU_FIELD(tables::ACTIVE, "relu_max_value"), r.relu_max_value);
        if (!two) {
            pack(w, NPU_FIELD(tables::ACTIVE, "para"), op::half_word(r.mode->para));
            pack(w, NPU_FIELD(tables::ACTIVE, "para2"), op::half_word(r.mode->para2));
            pack(w, NPU_FIELD(tables::ACTIVE, "para3"), op::half_word(r.mode->para3));
        }
        pack(w, NPU_FIELD(tables::ACTIVE, "out_scale"), out_scale);
        pack(w, NPU_FIELD(tables::ACTIVE, "in0_scale"), in0_scale);
        if (two) pack(w, NPU_FIELD(tables::ACTIVE, "in1_scale"), in1_scale);
    }
}

traffic::Traffic active_traffic(py::handle attrs, py::handle) {
    const ActiveRequest r = read_active_request(attrs);
    traffic::Traffic t;
    t.add_read(r.data0_addr, r.length * op::require_format(r.data0_format, "in0_format").size);
    if (r.mode->two_inputs) t.add_read(r.data1_addr, r.length * op::require_format(r.data1_format, "in1_format").size);
    t.add_write(r.out_addr, r.length * op::require_format(r.out_format, "out_format").size);
    return t;
}

void bind_active(py::object cls) {
    def_method(cls, "gen_cmd", [](py::object self, py::object attrs) {
        CommandStream out;
        build(out, read_active_request(attrs));
        return op::finish(self, out);
    }, py::arg("attrs"));
}

CommandDescriptor active_descriptor() {
    CommandDescriptor d = op_kind(12, "Active", "ActiveCmd", "ACTIVE_INS_NUM", tables::ACTIVE, ONE_IN_FORMAT_KEYS, ONE_IN_SCALE_KEYS);
    d.bind = &bind_active;
    d.traffic = &op::guarded<&active_traffic>;
    return d;
}
const KindRegistration active_kind(active_descriptor());

}  // namespace
}  // namespace npu::instr
