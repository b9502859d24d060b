// TensorVectorCmd: a channel-last tensor combined with a per-channel vector; BNCmd: a
// channel-last tensor times one per-channel vector plus another. Both fold every
// dimension but the last into a height x width plane and cut the channels into
// slices of Config.OP_FP16_UNIT_CHANNEL, one op command per slice.
#include "bind_command_classes.hpp"
#include "command_descriptor.hpp"
#include "common/shape_math.hpp"
#include "bind_op_request.hpp"
#include "op_tiler.hpp"
#include "tables_op.hpp"
#include "bind_traffic.hpp"

namespace npu::instr {
namespace {

constexpr int64_t TENSOR_VECTOR_PROC = 4;
constexpr int64_t BATCH_NORM_PROC = 8;

// One operand: its request keys, its field names, and what the request gave.
struct Operand {
    const char* addr_key;
    const char* format_key;
    const char* scale_key;
    const char* addr_field;
    const char* format_field;
    const char* scale_field;
    int64_t addr = 0;
    std::string format;
    double scale = 0.0;
};

struct ChannelRequest {
    int64_t cmd_addr = 0;
    std::vector<int64_t> shape;
    int64_t mode = -1;                // tensor_vector_proc_mode, or -1 for the batch norm
    std::vector<Operand> inputs;      // the tensor first, then its per-channel vectors
    Operand output{"out_addr", "out_format", "out_scale", "out_addr", "out_format", "out_scale", 0, {}, 0.0};
};

int64_t tensor_vector_mode(const std::string& calc_type) {
    if (calc_type == "Add" || calc_type == "AddV2" || calc_type == "BiasAdd") return 0;
    if (calc_type == "Sub") return 1;
    if (calc_type == "Mul") return 2;
    if (calc_type == "Div") return 3;
    fail("");
}

Operand input(int i) {
    static const char* addr[] = {"data0_addr", "data1_addr", "data2_addr"};
    static const char* format[] = {"data0_format", "data1_format", "data2_format"};
    static const char* scale[] = {"data0_scale", "data1_scale", "data2_scale"};
    static const char* format_field[] = {"in0_format", "in1_format", "in2_format"};
    static const char* scale_field[] = {"in0_scale", "in1_scale", "in2_scale"};
    return {addr[i], format[i], scale[i], addr[i], format_field[i], scale_field[i], 0, {}, 0.0};
}

// Keys in the request's order: cmd_addr, the addresses, shape (and calc_type), the
// formats with the output's first, the scales with the output's first.
ChannelRequest read_channel_request(py::handle attrs, int input_count, bool with_calc_type) {
    ChannelRequest r;
    for (int i = 0; i < input_count; ++i) r.inputs.push_back(input(i));
    r.cmd_addr = op::get_int(attrs, "cmd_addr");
    for (Operand& in : r.inputs) in.addr = op::get_int(attrs, in.addr_key);
    r.output.addr = op::get_int(attrs, "out_addr");
    r.shape = op::get_shape(attrs, "shape");
    std::string calc_type;
    if (with_calc_type) calc_type = op::get_text(attrs, "calc_type");
    r.output.format = op::get_text(attrs, "out_format");
    for (Operand& in : r.inputs) in.format = op::get_text(attrs, in.format_key);
    r.output.scale = op::get_number(attrs, "out_scale");
    for (Operand& in : r.inputs) in.scale = op::get_number(attrs, in.scale_key);
    if (with_calc_type) r.mode = tensor_vector_mode(calc_type);
    return r;
}

struct Plane {
    int64_t height, width, channel;
};

Plane plane_of(const std::vector<int64_t>& shape) {
    const std::vector<int64_t> leading(shape.begin(), shape.end() - (shape.empty() ? 0 : 1));
    const auto hw = tiling::require_height_width(shape_count(leading), tiling::UNIT_WIDTH, tiling::UNIT_HEIGHT);
    if (shape.empty()) fail_index("list index out of range: the shape has no channel dimension");
    return {hw.first, hw.second, shape.back()};
}

// The place in `table` of field `name`, or table.size; usable in constant expressions.
constexpr std::size_t field_index(const FieldTable& table, std::string_view name) {
    for (std::size_t i = 0; i < table.size; ++i)
        if (table.fields[i].name == name) return i;
    return table.size;
}

template <const FieldTable& T>
void build(CommandStream& out, const ChannelRequest& r, int64_t proc_type) {
    // The per-input fields, by input, resolved while compiling (a table with two inputs has no third).
    static constexpr std::size_t ADDR[3] = {field_index(T, "data0_addr"), field_index(T, "data1_addr"),
                                            field_index(T, "data2_addr")};
    static constexpr std::size_t FORMAT[3] = {field_index(T, "in0_format"), field_index(T, "in1_format"),
                                              field_index(T, "in2_format")};
    static constexpr std::size_t SCALE[3] = {field_index(T, "in0_scale"), field_index(T, "in1_scale"),
                                             field_index(T, "in2_scale")};
    if (r.inputs.size() > 3 || (r.inputs.size() == 3 && ADDR[2] == T.size))
        fail("[BUG] " + std::string(T.attr) + " has no place for input " + std::to_string(r.inputs.size() - 1));
    const Plane p = plane_of(r.shape);
    const int64_t unit = to_int(config_attr("OP_FP16_UNIT_CHANNEL"), "Config.OP_FP16_UNIT_CHANNEL");
    const auto blocks = tiling::channel_blocks(p.height, p.width, p.channel, unit, tiling::UNIT_WIDTH,
                                               tiling::UNIT_HEIGHT);
    if (blocks.empty()) return;
    std::vector<op::Format> formats;
    for (const Operand& in : r.inputs) formats.push_back(op::require_format(in.format, in.format_field));
    const op::Format out_format = op::require_format(r.output.format, "out_format");
    const uint32_t out_scale = op::scale_word(r.output.scale);
    std::vector<uint32_t> in_scales;
    for (const Operand& in : r.inputs) in_scales.push_back(op::scale_word(in.scale));

    for (const tiling::Block& b : blocks) {
        uint32_t* w = op::add_op(out);
        for (size_t i = 0; i < r.inputs.size(); ++i) pack(w, T.fields[FORMAT[i]], formats[i].code);
        pack(w, NPU_FIELD(T, "out_format"), out_format.code);
        op::put_head<T>(w, b.index, r.cmd_addr);
        for (size_t i = 0; i < r.inputs.size(); ++i)
            pack(w, T.fields[ADDR[i]], op::element_address(r.inputs[i].addr, b.offset, formats[i].size));
        pack(w, NPU_FIELD(T, "out_addr"), op::element_address(r.output.addr, b.offset, out_format.size));
        if constexpr (has_field(T, "tensor_vector_proc_mode")) {
            if (r.mode >= 0) pack(w, NPU_FIELD(T, "tensor_vector_proc_mode"), r.mode);
        }
        pack(w, NPU_FIELD(T, "proc_type"), proc_type);
        pack(w, NPU_FIELD(T, "height"), b.height);
        pack(w, NPU_FIELD(T, "width"), b.width);
        pack(w, NPU_FIELD(T, "channel"), b.cur_channel);
        pack(w, NPU_FIELD(T, "in_wc_stride"), checked_mul(b.width, b.channel));
        pack(w, NPU_FIELD(T, "in_c_stride"), b.channel);
        pack(w, NPU_FIELD(T, "out_wc_stride"), checked_mul(b.width, b.channel));
        pack(w, NPU_FIELD(T, "out_c_stride"), b.channel);
        pack(w, NPU_FIELD(T, "out_scale"), out_scale);
        for (size_t i = 0; i < r.inputs.size(); ++i) pack(w, T.fields[SCALE[i]], in_scales[i]);
    }
}

// The tensor and the output move whole; each per-channel vector once.
traffic::Traffic channel_traffic(const ChannelRequest& r) {
    traffic::Traffic t;
    const int64_t n = shape_count(r.shape);
    const int64_t c = r.shape.empty() ? 1 : r.shape.back();
    for (size_t i = 0; i < r.inputs.size(); ++i)
        t.add_read(r.inputs[i].addr, (i == 0 ? n : c) * op::require_format(r.inputs[i].format, "in_format").size);
    t.add_write(r.output.addr, n * op::require_format(r.output.format, "out_format").size);
    return t;
}

traffic::Traffic tensor_vector_traffic(py::handle attrs, py::handle) { return channel_traffic(read_channel_request(attrs, 2, true)); }
traffic::Traffic batch_norm_traffic(py::handle attrs, py::handle) { return channel_traffic(read_channel_request(attrs, 3, false)); }

void bind_tensor_vector(py::object cls) {
    def_method(cls, "gen_cmd", [](py::object self, py::object attrs) {
        CommandStream out;
        build<tables::TENSOR_VECTOR>(out, read_channel_request(attrs, 2, true), TENSOR_VECTOR_PROC);
        return op::finish(self, out);
    }, py::arg("attrs"));
}

void bind_batch_norm(py::object cls) {
    def_method(cls, "gen_cmd", [](py::object self, py::object attrs) {
        CommandStream out;
        build<tables::BN>(out, read_channel_request(attrs, 3, false), BATCH_NORM_PROC);
        return op::finish(self, out);
    }, py::arg("attrs"));
}

CommandDescriptor tensor_vector_descriptor() {
    CommandDescriptor d = op_kind(10, "TensorVector", "TensorVectorCmd", "TENSOR_VECTOR_INS_NUM", tables::TENSOR_VECTOR, TWO_IN_FORMAT_KEYS, TWO_IN_SCALE_KEYS);
    d.bind = &bind_tensor_vector;
    d.traffic = &op::guarded<&tensor_vector_traffic>;
    return d;
}
const KindRegistration tensor_vector_kind(tensor_vector_descriptor());
CommandDescriptor batch_norm_descriptor() {
    CommandDescriptor d = op_kind(26, "BN", "BNCmd", "BN_INS_NUM", tables::BN, {"data0_format", "data1_format", "data2_format", "out_format"}, {"data0_scale", "data1_scale", "data2_scale", "out_scale"});
    d.bind = &bind_batch_norm;
    d.traffic = &op::guarded<&batch_norm_traffic>;
    return d;
}
const KindRegistration batch_norm_kind(batch_norm_descriptor());

}  // namespace
}  // namespace npu::instr
